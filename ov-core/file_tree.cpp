/*
 * Writes a folder tree beneath an existing root through descriptors opened relative to one another
 * without following links, and copies an existing tree into such a writer. TreeWriter::open holds
 * the root; make_folder, create_file with finish_file, and make_link add entries, creating missing
 * parent folders with mode 0700 and recording the modes asked for. finish then applies those
 * folder modes children first, flushes every folder and the root, and leaves the writer refusing
 * further calls. copy_tree walks a source tree by descriptor, rechecks each entry after opening
 * it, and feeds folders, links and regular files to a writer; any other kind of entry fails as not
 * supported.
 */
#include "ov-core/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <vector>

#include "ov-core/files.h"

namespace ov::core {
namespace fs = std::filesystem;
namespace {

// O_DIRECTORY makes a non-folder fail and O_NOFOLLOW makes a link standing where a folder is
// expected fail.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// An empty path is valid and names the root.
bool valid_path(std::span<const std::string> path) {
  for (const auto& name : path) {
    if (!is_path_component(name)) return false;
  }
  return true;
}

}  // namespace

// Each accepted name moves exactly one level down from the folder it is opened in: "a/b", ".." and
// names holding NUL all fail.
bool is_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A negative value means no descriptor is held.
void UniqueFd::reset(int fd) {
  // On Linux the descriptor is released even when close reports EINTR.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The folders made so far, as a tree with their final modes, and the chain of
// folders open from the root down to the last one used: entries of an archive
// or a copy come folder by folder, so each step usually reuses the chain, and
// no entry walks again from the root.
struct TreeWriter::Impl {
  // std::less<> lets find take the name without building a new key; `mode` keeps
  // implied_folder_mode until make_folder sets one.
  struct Folder {
    std::map<std::string, std::unique_ptr<Folder>, std::less<>> children;
    uint32_t mode = implied_folder_mode;
  };

  fs::path root;
  UniqueFd root_fd;
  SyncObserver observer;
  Folder tree;
  // open[i] is the folder at depth i + 1 of the chain.
  std::vector<std::pair<Folder*, UniqueFd>> open;
  // Set by finish, after which usable refuses every call.
  bool finished = false;

  // root_fd is empty once finish has handed it to sync, as well as after a failed open.
  std::expected<void, std::error_code> usable(std::span<const std::string> path) const {
    if (finished || !root_fd) return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
    if (!valid_path(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return {};
  }

  // The folder at `path` (made when missing) and its descriptor, which stays
  // the writer's.
  std::expected<std::pair<Folder*, int>, std::error_code> folder(std::span<const std::string> path) {
    // Reuses the chain while it matches: after a/b/c, the parent a/b of a/b/d reuses open[0] and
    // open[1] and opens only what differs.
    Folder* node = &tree;
    int fd = root_fd.get();
    for (size_t depth = 0; depth < path.size(); ++depth) {
      const std::string& name = path[depth];
      auto found = node->children.find(name);
      Folder* child = found == node->children.end() ? nullptr : found->second.get();
      // Each node belongs to exactly one path, so the same node at this depth means the chain
      // shares the whole prefix.
      if (child && depth < open.size() && open[depth].first == child) {
        node = child;
        fd = open[depth].second.get();
        continue;
      }
      // Chain entries from this depth on belong to another branch; closing them keeps the chain a
      // single line from the root.
      open.erase(open.begin() + static_cast<ptrdiff_t>(std::min(depth, open.size())), open.end());
      if (!child) {
        // Only a name this writer made is entered: anything else in its place
        // (a file, a link) fails here.
        if (::mkdirat(fd, name.c_str(), 0700) != 0) return std::unexpected(last_error());
        child = node->children.emplace(name, std::make_unique<Folder>()).first->second.get();
      }
      UniqueFd next(::openat(fd, name.c_str(), kFolderFlags));
      if (!next) return std::unexpected(last_error());
      fd = next.get();
      open.emplace_back(child, std::move(next));
      node = child;
    }
    // The descriptor is borrowed from root_fd or the chain and stays valid only until the next
    // call to folder, which may erase it.
    return std::pair{node, fd};
  }

  // The observer sees the descriptor before sync_and_close takes it.
  std::expected<void, std::error_code> sync(UniqueFd fd) {
    if (observer) observer(fd.get());
    return sync_and_close(fd.release());
  }

  // Children first, then the folder itself: its mode and its flush.
  std::expected<void, std::error_code> settle(int fd, const Folder& folder) {
    for (const auto& [name, child] : folder.children) {
      UniqueFd sub(::openat(fd, name.c_str(), kFolderFlags));
      if (!sub) return std::unexpected(last_error());
      if (auto settled = settle(sub.get(), *child); !settled) return settled;
      if (auto synced = sync(std::move(sub)); !synced) return synced;
    }
    if (::fchmod(fd, folder.mode & 07777) != 0) return std::unexpected(last_error());
    return {};
  }
};

// Defined here, where Impl is complete, as unique_ptr<Impl> needs to destroy and move it.
TreeWriter::TreeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TreeWriter::TreeWriter(TreeWriter&&) noexcept = default;
TreeWriter& TreeWriter::operator=(TreeWriter&&) noexcept = default;
TreeWriter::~TreeWriter() = default;

// The root must already exist and must not be a link.
std::expected<TreeWriter, std::error_code> TreeWriter::open(const fs::path& root, SyncObserver observer) {
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->root_fd = UniqueFd(::open(root.c_str(), kFolderFlags));
  if (!impl->root_fd) return std::unexpected(last_error());
  impl->observer = std::move(observer);
  return TreeWriter(std::move(impl));
}

const fs::path& TreeWriter::root() const { return impl_->root; }

// An empty path sets the root's mode; a repeated call overwrites the mode, so the last one wins.
std::expected<void, std::error_code> TreeWriter::make_folder(std::span<const std::string> path, uint32_t mode) {
  if (auto ok = impl_->usable(path); !ok) return ok;
  auto made = impl_->folder(path);
  if (!made) return std::unexpected(made.error());
  made->first->mode = mode;
  return {};
}

// O_EXCL fails when the name already exists in any form, including a dangling link; the file
// starts at 0600 until finish_file.
std::expected<UniqueFd, std::error_code> TreeWriter::create_file(std::span<const std::string> path) {
  if (auto ok = impl_->usable(path); !ok) return std::unexpected(ok.error());
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto parent = impl_->folder(path.first(path.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  UniqueFd file(::openat(parent->second, path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
  if (!file) return std::unexpected(last_error());
  return file;
}

// Masking drops the type bits, so a stat mode of 0100644 becomes 0644.
std::expected<void, std::error_code> TreeWriter::finish_file(UniqueFd file, uint32_t mode) {
  if (::fchmod(file.get(), mode & 07777) != 0) return std::unexpected(last_error());
  return impl_->sync(std::move(file));
}

std::expected<void, std::error_code> TreeWriter::make_link(std::span<const std::string> path,
                                                           const std::string& target) {
  if (auto ok = impl_->usable(path); !ok) return ok;
  if (path.empty() || target.empty() || target.find('\0') != std::string::npos) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto parent = impl_->folder(path.first(path.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  if (::symlinkat(target.c_str(), parent->second, path.back().c_str()) != 0) return std::unexpected(last_error());
  return {};
}

// `finished` is set before settling, so a failed finish still leaves the writer refusing calls;
// clearing the chain closes its descriptors first.
std::expected<void, std::error_code> TreeWriter::finish() {
  if (auto ok = impl_->usable({}); !ok) return ok;
  impl_->finished = true;
  impl_->open.clear();
  if (auto settled = impl_->settle(impl_->root_fd.get(), impl_->tree); !settled) return settled;
  return impl_->sync(std::move(impl_->root_fd));
}

namespace {

// The owner's extended attributes (the "user." namespace); the others belong
// to the system and are not the file's to carry.
std::expected<void, std::error_code> copy_attributes(int from, int to) {
  // flistxattr returns NUL-separated names; a list or a value over 64 KiB makes the call fail with
  // ERANGE and the copy fails; ENOTSUP means there is nothing to copy.
  std::vector<char> names(64 * 1024);
  const ssize_t listed = ::flistxattr(from, names.data(), names.size());
  if (listed < 0) return errno == ENOTSUP ? std::expected<void, std::error_code>() : std::unexpected(last_error());
  std::vector<char> value(64 * 1024);
  for (size_t at = 0; at < static_cast<size_t>(listed);) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    if (!name.starts_with("user.")) continue;
    const ssize_t size = ::fgetxattr(from, name.c_str(), value.data(), value.size());
    if (size < 0 || ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(size), 0) != 0) {
      return std::unexpected(last_error());
    }
  }
  return {};
}

// Device and inode together identify an entry regardless of its name.
bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::error_code unsupported() { return std::make_error_code(std::errc::not_supported); }

// Opens the entry `name` of `dir` that was found to be `seen`, refusing one
// that changed in between.
std::expected<UniqueFd, std::error_code> open_seen(int dir, const std::string& name, int flags,
                                                   const struct stat& seen) {
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW reports a link swapped into place as ELOOP, which is mapped to not supported.
  if (!fd) return std::unexpected(errno == ELOOP ? unsupported() : last_error());
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) return std::unexpected(last_error());
  if (!same_entry(seen, now) || (now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    return std::unexpected(unsupported());
  }
  return fd;
}

std::expected<void, std::error_code> copy_file(int dir, const std::string& name, const struct stat& seen,
                                               std::span<const std::string> to, TreeWriter& into) {
  // Not blocking on open: only a regular file gets here, but one swapped for a
  // FIFO after the check must still not hold the copy.
  auto in = open_seen(dir, name, O_RDONLY | O_NONBLOCK, seen);
  if (!in) return std::unexpected(in.error());
  auto out = into.create_file(to);
  if (!out) return std::unexpected(out.error());
  std::vector<char> buffer(128 * 1024);
  while (true) {
    const ssize_t n = ::read(in->get(), buffer.data(), buffer.size());
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    if (auto written = write_all(out->get(), std::string_view(buffer.data(), static_cast<size_t>(n))); !written) {
      return written;
    }
  }
  if (auto copied = copy_attributes(in->get(), out->get()); !copied) return copied;
  // The mode comes from the stat taken before opening, which open_seen matched by identity and
  // type.
  return into.finish_file(std::move(*out), seen.st_mode);
}

// readlinkat truncates without telling, so a result that fills the buffer is read again twice as
// large: a 300-byte target returns 256, then 300 of 512.
std::expected<std::string, std::error_code> link_target(int dir, const std::string& name) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(last_error());
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// The whole listing is read before any entry is handled; `path` holds the names from the copy's
// root down, one pushed per entry.
std::expected<void, std::error_code> copy_folder(int dir, std::vector<std::string>& path, TreeWriter& into) {
  std::vector<std::string> names;
  {
    // closedir closes the descriptor the stream owns, so a duplicate keeps the caller's `dir`
    // open; once fdopendir succeeds, the stream owns it.
    UniqueFd listing(::dup(dir));
    if (!listing) return std::unexpected(last_error());
    DIR* stream = ::fdopendir(listing.get());
    if (!stream) return std::unexpected(last_error());
    listing.release();
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int listing_error = errno;
    ::closedir(stream);
    if (listing_error != 0) return std::unexpected(std::error_code(listing_error, std::generic_category()));
  }
  for (const auto& name : names) {
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link show as a link rather than as its target.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    path.push_back(name);
    std::expected<void, std::error_code> copied;
    if (S_ISDIR(st.st_mode)) {
      // The subfolder is opened and checked before its copy is made, so a swapped entry fails
      // before anything is written.
      auto sub = open_seen(dir, name, O_RDONLY | O_DIRECTORY, st);
      if (!sub) return std::unexpected(sub.error());
      copied = into.make_folder(path, st.st_mode);
      if (copied) copied = copy_folder(sub->get(), path, into);
    } else if (S_ISLNK(st.st_mode)) {
      auto target = link_target(dir, name);
      copied = target ? into.make_link(path, *target) : std::unexpected(target.error());
    } else if (S_ISREG(st.st_mode)) {
      copied = copy_file(dir, name, st, path, into);
    } else {
      // FIFOs, sockets and devices are not copied.
      copied = std::unexpected(unsupported());
    }
    if (!copied) return copied;
    path.pop_back();
  }
  return {};
}

}  // namespace

// The source root is opened without O_NOFOLLOW, so a root given as a link to a folder is followed;
// its mode becomes the writer root's mode.
std::expected<void, std::error_code> copy_tree(const fs::path& source, TreeWriter& into) {
  UniqueFd root(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return std::unexpected(last_error());
  if (auto made = into.make_folder({}, st.st_mode); !made) return made;
  std::vector<std::string> path;
  return copy_folder(root.get(), path, into);
}

}  // namespace ov::core
