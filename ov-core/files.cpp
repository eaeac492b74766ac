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

std::error_code last_error() { return {errno, std::generic_category()}; }

namespace {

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

// Closes `fd`; the failure, if any. Retrying close after EINTR could close a
// descriptor another thread just opened; on Linux the descriptor is released
// either way.
std::error_code close_reporting(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return last_error();
  return {};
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
  if (auto closed = close_reporting(fd); closed && !failure) failure = closed;
  if (failure) return std::unexpected(failure);
  return {};
}

namespace {

class PathRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "path refusal"; }
  std::string message(int value) const override {
    switch (static_cast<PathRefusal>(value)) {
      case PathRefusal::NotAFolder: return "something that is not a folder is in its place";
      case PathRefusal::LinkToNoFolder:
        return "a symbolic link to something that is not a folder is in the folder's place";
      case PathRefusal::OtherOwner: return "the folder belongs to another user";
      case PathRefusal::OtherUsersLink: return "a symbolic link of another user is in the folder's place";
      case PathRefusal::SymbolicLink: return "a symbolic link is in the file's place";
      case PathRefusal::NotARegularFile: return "something that is not a regular file is in its place";
    }
    return "unusable path";
  }
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<PathRefusal>(value)) {
      case PathRefusal::NotAFolder:
      case PathRefusal::LinkToNoFolder: return std::errc::not_a_directory;
      case PathRefusal::OtherOwner:
      case PathRefusal::OtherUsersLink: return std::errc::operation_not_permitted;
      case PathRefusal::SymbolicLink: return std::errc::too_many_symbolic_link_levels;
      case PathRefusal::NotARegularFile: return std::errc::invalid_argument;
    }
    return {value, *this};
  }
};

}  // namespace

std::error_code make_error_code(PathRefusal refusal) {
  static const PathRefusalCategory category;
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
  struct stat entry {};
  const bool link = ::lstat(dir.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  if (link && entry.st_uid != ::geteuid() && entry.st_uid != 0) return std::unexpected(PathRefusal::OtherUsersLink);
  // Judge and narrow the folder through one descriptor, so a folder swapped
  // in after the check is never the one changed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (link && (err == ENOTDIR || err == ENOENT || err == ELOOP)) return std::unexpected(PathRefusal::LinkToNoFolder);
    if (err == ENOTDIR && !link && ::lstat(dir.c_str(), &entry) == 0 && !S_ISDIR(entry.st_mode)) {
      return std::unexpected(PathRefusal::NotAFolder);
    }
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  std::error_code failure;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failure = last_error();
  } else if (!S_ISDIR(st.st_mode)) {
    failure = PathRefusal::NotAFolder;
  } else if (st.st_uid != ::geteuid()) {
    failure = PathRefusal::OtherOwner;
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

namespace {

// Opens `path` for reading without waiting for a FIFO's writer and reads it
// when it is a regular file of at most `limit` bytes.
std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, size_t limit, int flags) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
  if (fd < 0) {
    // O_NOFOLLOW reports a link at the name as a loop; say what it is.
    if (errno == ELOOP && (flags & O_NOFOLLOW) != 0) {
      struct stat entry {};
      if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) return std::unexpected(PathRefusal::SymbolicLink);
    }
    return std::unexpected(last_error());
  }
  struct stat st {};
  std::error_code refused;
  if (::fstat(fd, &st) != 0) {
    refused = last_error();
  } else if (S_ISDIR(st.st_mode)) {
    refused = std::make_error_code(std::errc::is_a_directory);
  } else if (!S_ISREG(st.st_mode)) {
    refused = PathRefusal::NotARegularFile;
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  auto out = read_and_close(fd, limit);
  if (out && out->size() > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return out;
}

// Opens a data-folder file for writing as a regular file with this one name.
// Anything else at the name is removed once and the file made anew; the
// second open creates exclusively, so whatever appears at the name meanwhile
// is never written through either.
std::expected<int, std::error_code> open_data_file_for_writing(const fs::path& path, int flags) {
  int exclusive = 0;
  for (int attempt = 0;; ++attempt) {
    // Not waiting for a reader: a FIFO without one fails with ENXIO.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags |
                                            exclusive,
                          0600);
    if (fd >= 0) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const auto err = last_error();
        ::close(fd);
        return std::unexpected(err);
      }
      if (S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
      ::close(fd);
    } else if (errno != ELOOP && errno != ENXIO) {
      return std::unexpected(last_error());
    }
    if (attempt > 0) return std::unexpected(PathRefusal::NotARegularFile);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
    exclusive = O_EXCL;
  }
}

}  // namespace

std::expected<std::string, std::error_code> read_file_at_most(const fs::path& path, size_t limit) {
  return read_regular_file(path, limit, 0);
}

std::expected<std::string, std::error_code> read_data_file(const fs::path& path, size_t limit) {
  return read_regular_file(path, limit, O_NOFOLLOW);
}

std::expected<void, std::error_code> write_data_file(const fs::path& path, std::string_view bytes) {
  auto fd = open_data_file_for_writing(path, 0);
  if (!fd) return std::unexpected(fd.error());
  std::expected<void, std::error_code> written;
  while (::ftruncate(*fd, 0) != 0) {
    if (errno != EINTR) {
      written = std::unexpected(last_error());
      break;
    }
  }
  if (written) written = write_all(*fd, bytes);
  if (auto closed = close_reporting(*fd); closed && written) written = std::unexpected(closed);
  return written;
}

std::expected<int, std::error_code> open_data_file_for_append(const fs::path& path) {
  return open_data_file_for_writing(path, O_APPEND);
}

std::optional<fs::path> find_home_dir(const std::function<const char*(const char*)>& getenv) {
  if (const char* h = getenv("HOME"); h && *h) return fs::path(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

fs::path home_dir() { return find_home_dir([](const char* name) { return std::getenv(name); }).value_or("/"); }

}  // namespace ov::core
