#include "ov-core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace ov::core {
namespace fs = std::filesystem;
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads `fd` to its end, but no further than one byte past `limit`, and
// closes it.
std::expected<std::string, std::error_code> read_and_close(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last_error();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Two writers of one file would share "<path>.tmp"; one lock per file keeps
// them apart. The key is the absolute path with ".", ".." and symbolic links of
// existing folders resolved, so two spellings of one file share a lock.
std::shared_ptr<std::mutex> lock_for(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  // Never destroyed: a background save may still be running while the
  // process exits, and must not find the registry freed under it.
  static auto& registry_mutex = *new std::mutex;
  static auto& registry = *new std::map<std::string, std::weak_ptr<std::mutex>>;
  std::lock_guard lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[key.string()];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// Special files and some file systems cannot flush; that is not a failure.
bool flush_unsupported(int err) { return err == EINVAL || err == EROFS || err == ENOTSUP || err == EOPNOTSUPP; }

std::expected<void, std::error_code> sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we may write but not read cannot be opened to flush it.
  if (fd < 0) return {};
  return sync_and_close(fd);
}

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                           FileAccess access) {
  auto path_lock = lock_for(path);
  std::lock_guard guard(*path_lock);

  const fs::path tmp = fs::path(path.string() + ".tmp");
  const fs::path parent = path.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  ::unlink(tmp.c_str());

  const mode_t mode = access == FileAccess::Private ? 0600 : 0666;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    auto err = last_error();
    return std::unexpected(err);
  }
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return written;
  }
  // Renaming content that never reached the disk could replace a good file
  // with an empty one after a crash.
  if (auto synced = sync_and_close(fd); !synced) {
    ::unlink(tmp.c_str());
    return synced;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (access == FileAccess::Private) {
    while (::chmod(path.c_str(), 0600) != 0 && errno == EINTR) {
    }
  }
  // The rename is durable only once the directory entry is on disk too.
  return sync_directory(parent);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - done, INT_MAX);
    ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    done += static_cast<size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> sync_and_close(int fd) {
  std::error_code failure;
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && !flush_unsupported(errno)) failure = last_error();
  // Retrying close after EINTR could close a descriptor another thread just
  // opened; on Linux the descriptor is released either way.
  if (::close(fd) != 0 && errno != EINTR && !failure) failure = last_error();
  if (failure) return std::unexpected(failure);
  return {};
}

namespace {

class PrivateDirCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "private folder"; }
  std::string message(int value) const override {
    switch (static_cast<PrivateDirRefusal>(value)) {
      case PrivateDirRefusal::SymbolicLink: return "a symbolic link is in the folder's place";
      case PrivateDirRefusal::NotAFolder: return "something that is not a folder is in its place";
      case PrivateDirRefusal::OtherOwner: return "the folder belongs to another user";
    }
    return "unusable private folder";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<PrivateDirRefusal>(value)) {
      case PrivateDirRefusal::SymbolicLink: return std::errc::too_many_symbolic_link_levels;
      case PrivateDirRefusal::NotAFolder: return std::errc::not_a_directory;
      case PrivateDirRefusal::OtherOwner: return std::errc::operation_not_permitted;
    }
    return {value, *this};
  }
};

}  // namespace

std::error_code make_error_code(PrivateDirRefusal refusal) {
  static const PrivateDirCategory category;
  return {static_cast<int>(refusal), category};
}

std::expected<void, std::error_code> create_private_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  // Judge and narrow the folder through one descriptor, so a link or another
  // folder swapped in after the check is never the one changed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return std::unexpected(PrivateDirRefusal::SymbolicLink);
      if (!S_ISDIR(st.st_mode)) return std::unexpected(PrivateDirRefusal::NotAFolder);
    }
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  std::error_code failure;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failure = last_error();
  } else if (!S_ISDIR(st.st_mode)) {
    failure = PrivateDirRefusal::NotAFolder;
  } else if (st.st_uid != ::geteuid()) {
    failure = PrivateDirRefusal::OtherOwner;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0) {
    failure = last_error();
  }
  ::close(fd);
  if (failure) return std::unexpected(failure);
  return {};
}

std::string io_error_kind(const std::error_code& ec) {
  // Codes of our own categories say which system condition they stand for.
  const std::error_condition condition = ec.default_error_condition();
  if (condition.category() != std::generic_category()) return "other error";
  switch (condition.value()) {
    case ENOENT: return "entity not found";
    case EPERM:
    case EACCES: return "permission denied";
    case ECONNREFUSED: return "connection refused";
    case ECONNRESET: return "connection reset";
    case EHOSTUNREACH: return "host unreachable";
    case ENETUNREACH: return "network unreachable";
    case ECONNABORTED: return "connection aborted";
    case ENOTCONN: return "not connected";
    case EADDRINUSE: return "address in use";
    case EADDRNOTAVAIL: return "address not available";
    case ENETDOWN: return "network down";
    case EPIPE: return "broken pipe";
    case EEXIST: return "entity already exists";
    case EAGAIN: return "operation would block";
    case ENOTDIR: return "not a directory";
    case EISDIR: return "is a directory";
    case ENOTEMPTY: return "directory not empty";
    case EROFS: return "read-only filesystem or storage medium";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ESTALE: return "stale network file handle";
    case EINVAL: return "invalid input parameter";
    case ETIMEDOUT: return "timed out";
    case EINTR: return "operation interrupted";
    case ENOSYS:
    case EOPNOTSUPP: return "unsupported";
    case ENOMEM: return "out of memory";
    case ENOSPC:
    case EDQUOT: return "no storage space";
    case EFBIG: return "file too large";
    case EBUSY: return "resource busy";
    case ETXTBSY: return "executable file busy";
    case EDEADLK: return "deadlock";
    case EXDEV: return "cross-device link or rename";
    case EMLINK: return "too many links";
    case ENAMETOOLONG: return "invalid filename";
    case E2BIG: return "argument list too long";
    default: return "uncategorized error";
  }
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return read_and_close(fd, std::string::npos - 1);
}

std::expected<std::string, std::error_code> read_file_at_most(const fs::path& path, size_t limit) {
  // Opened without waiting: a FIFO in the file's place must not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  std::error_code refused;
  if (::fstat(fd, &st) != 0) {
    refused = last_error();
  } else if (S_ISDIR(st.st_mode)) {
    refused = std::make_error_code(std::errc::is_a_directory);
  } else if (!S_ISREG(st.st_mode)) {
    refused = std::make_error_code(std::errc::invalid_argument);
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  auto out = read_and_close(fd, limit);
  if (out && out->size() > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return out;
}

std::optional<fs::path> find_home_dir(const std::function<const char*(const char*)>& getenv) {
  if (const char* h = getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path home_dir() { return find_home_dir([](const char* name) { return std::getenv(name); }).value_or("/"); }

}  // namespace ov::core
