// System services of the simulated desktop: microphone permission, install
// location and the file-system view.

#include "ov-os/sim/sim_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <deque>
#include <stdexcept>
#include <utility>

namespace ov::os::sim {

namespace {

// The default install location: a bundle folder, its executable inside Contents/MacOS and its
// Info.plist. The constructor makes the executable and the info file as simulated nodes, and their
// folders come with them.
constexpr std::string_view kDefaultBundle = "/Applications/Orvane.app";
constexpr std::string_view kDefaultExecutable = "/Applications/Orvane.app/Contents/MacOS/Orvane";
constexpr std::string_view kDefaultInfo = "/Applications/Orvane.app/Contents/Info.plist";
// Symbolic links followed while resolving one path before giving up, as the
// system's own limit stops a link loop.
constexpr int kMaxLinkHops = 32;

// Splits on "/" and drops empty pieces, so "/a//b/" gives {"a", "b"}. A deque lets the resolver
// push a link's components onto the front of what is left.
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    const size_t end = std::min(path.find('/', i), path.size());
    if (end > i) out.emplace_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Puts exactly one "/" between the parts when `dir` lacks a trailing one, so join("/", "a") and
// join("", "a") both give "/a".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Everything before the last "/", with the root for top-level or slash-free paths: "/a/b" gives
// "/a", while "/a" and "/" give "/".
std::string parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The control API's form of a path: absolute, no empty components, no
// trailing "/".
std::string canonical(std::string_view path) {
  // Empty components are folded away, so "/x//y/" becomes "/x/y". Paths with "." or ".." are
  // refused rather than resolved, because nodes are keyed by this exact form.
  if (path.empty() || path.front() != '/') throw std::invalid_argument("simulated paths are absolute");
  std::string out;
  for (const auto& c : components(path)) {
    if (c == "." || c == "..") throw std::invalid_argument("simulated paths name their folders plainly");
    out = join(out.empty() ? "/" : out, c);
  }
  return out.empty() ? "/" : out;
}

}  // namespace

// Locking before add_node_locked is needed because that helper expects the caller to hold the
// mutex.
SimSystem::SimSystem()
    : bundle_path_(kDefaultBundle),
      executable_path_(std::string(kDefaultExecutable)),
      application_directories_{"/Users/user/Applications", "/Applications", "/Network/Applications",
                               "/System/Applications"} {
  // The root is inserted directly: add_node_locked refuses "/" and needs every parent to exist
  // already.
  nodes_.emplace("/", Node{.kind = FileKind::Directory});
  std::lock_guard lock(mutex_);
  // Adding the executable also makes /Applications, the bundle, Contents and MacOS as folders
  // through add_node_locked's parent creation.
  add_node_locked(kDefaultExecutable, Node{});
  add_node_locked(kDefaultInfo, Node{});
}

// ------------------------------------------------------------ microphone

void SimSystem::set_audio_media_type_available(bool available) {
  std::lock_guard lock(mutex_);
  media_available_ = available;
}

void SimSystem::set_microphone_status(int64_t status) {
  std::lock_guard lock(mutex_);
  microphone_status_ = status;
}

void SimSystem::set_microphone_prompt_answer(MicrophonePromptAnswer answer) {
  std::lock_guard lock(mutex_);
  prompt_answer_ = answer;
}

int SimSystem::microphone_prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

size_t SimSystem::waiting_microphone_requests() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

bool SimSystem::answer_microphone_prompt(bool granted) {
  std::vector<AccessCompletion> waiting;
  {
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) return false;
    // Status 0 means unsettled. request_access answers true only for 3, so 3 stands for granted
    // and 2 for denied.
    microphone_status_ = granted ? 3 : 2;
    // The queue is swapped out under the lock and the completions run after it is released. A
    // completion that calls back into this object would otherwise block on the non-recursive
    // mutex.
    waiting.swap(waiting_);
  }
  for (auto& completion : waiting) completion(granted);
  return true;
}

bool SimSystem::audio_media_type_available() const {
  std::lock_guard lock(mutex_);
  return media_available_;
}

int64_t SimSystem::authorization_status() const {
  std::lock_guard lock(mutex_);
  return microphone_status_;
}

void SimSystem::request_access(AccessCompletion completion) {
  std::optional<bool> answer;
  {
    std::lock_guard lock(mutex_);
    // Any non-zero status counts as already answered, so no prompt is counted and no queue is
    // used.
    if (microphone_status_ != 0) {
      // Settled: the system answers from the status without asking.
      answer = microphone_status_ == 3;
    } else if (!waiting_.empty()) {
      // The prompt on screen answers this request too.
      waiting_.push_back(std::move(completion));
      return;
    } else {
      // Counts only prompts that are actually shown. Requests that join a held prompt or hit a
      // settled status do not add to the count.
      ++prompts_;
      switch (prompt_answer_) {
        case MicrophonePromptAnswer::Grant:
        case MicrophonePromptAnswer::Deny:
          answer = prompt_answer_ == MicrophonePromptAnswer::Grant;
          microphone_status_ = *answer ? 3 : 2;
          break;
        case MicrophonePromptAnswer::Drop:
          break;
        case MicrophonePromptAnswer::Hold:
          // Held: the completion waits until answer_microphone_prompt, and the status stays 0
          // until then.
          waiting_.push_back(std::move(completion));
          return;
      }
    }
  }
  // Dropped completions are released here, unanswered.
  if (answer && completion) completion(*answer);
}

// ------------------------------------------------------------ install location

void SimSystem::set_main_bundle_path(std::string path) {
  std::lock_guard lock(mutex_);
  bundle_path_ = std::move(path);
}

void SimSystem::set_executable_path(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  executable_path_ = std::move(path);
}

void SimSystem::set_application_directories(std::vector<std::string> directories) {
  std::lock_guard lock(mutex_);
  application_directories_ = std::move(directories);
}

std::string SimSystem::main_bundle_path() const {
  std::lock_guard lock(mutex_);
  return bundle_path_;
}

std::optional<std::string> SimSystem::executable_path() const {
  std::lock_guard lock(mutex_);
  return executable_path_;
}

std::vector<std::string> SimSystem::application_directories() const {
  std::lock_guard lock(mutex_);
  return application_directories_;
}

std::string SimSystem::applications_folder() const {
  std::lock_guard lock(mutex_);
  // With a disk root set, the folder is the real one under it, for example "/tmp/d/Applications";
  // without one it is the simulated "/Applications".
  return disk_root_.empty() ? std::string("/Applications") : join(disk_root_, "Applications");
}

void SimSystem::set_disk_root(std::string root) {
  std::lock_guard lock(mutex_);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes were trimmed just above, keeping a lone "/", so "/tmp/d//" is stored as
  // "/tmp/d" and the prefix checks in on_disk_locked line up.
  disk_root_ = std::move(root);
  // A Mac always has its Applications folder.
  std::error_code ec;
  // Failure to create it is ignored through `ec`.
  std::filesystem::create_directories(join(disk_root_, "Applications"), ec);
  // The search list is replaced by the same four folders placed under the disk root.
  application_directories_ = {join(disk_root_, "Users/user/Applications"), join(disk_root_, "Applications"),
                              join(disk_root_, "Network/Applications"), join(disk_root_, "System/Applications")};
}

void SimSystem::run_from(const std::string& executable) {
  namespace fs = std::filesystem;
  const fs::path exe(executable);
  const fs::path contents = exe.parent_path().parent_path();
  // For "/A/X.app/Contents/MacOS/X" the bundle is "/A/X.app". Any other layout uses the
  // executable's own folder as the bundle path.
  const bool in_bundle = exe.parent_path().filename() == "MacOS" && contents.filename() == "Contents" &&
                         contents.parent_path().extension() == ".app";
  std::lock_guard lock(mutex_);
  bundle_path_ = in_bundle ? contents.parent_path().string() : exe.parent_path().string();
  executable_path_ = executable;
  // An executable under the disk root is reported as the path seen from inside it: with root
  // "/tmp/d", "/tmp/d/Applications/X" becomes "/Applications/X".
  if (!disk_root_.empty() && executable.starts_with(disk_root_ + "/")) {
    executable_path_ = executable.substr(disk_root_.size());
  }
}

// ------------------------------------------------------------ file-system view

std::optional<std::string> SimSystem::on_disk_locked(std::string_view path) const {
  if (disk_root_.empty()) return std::nullopt;
  // A path belongs to the disk only on a component boundary: with root "/tmp/d", "/tmp/d/x"
  // matches but "/tmp/dx" does not. The path comes back unchanged, as a real path.
  if (path != disk_root_ && !(path.starts_with(disk_root_) && path.size() > disk_root_.size() &&
                              path[disk_root_.size()] == '/')) {
    return std::nullopt;
  }
  return std::string(path);
}

std::optional<std::string> SimSystem::resolve_locked(std::string_view path, bool follow_last) const {
  // Walks the simulated tree one component at a time. `current` is always an existing resolved
  // folder, or "/", and only relative paths fail here.
  if (path.empty() || path.front() != '/') return std::nullopt;
  auto rest = components(path);
  std::string current = "/";
  int hops = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    // ".." is applied to the already resolved folder, so it undoes a followed link rather than the
    // text of the path.
    if (name == "..") {
      current = parent_of(current);
      continue;
    }
    std::string next = join(current, name);
    auto it = nodes_.find(next);
    if (it == nodes_.end()) return std::nullopt;
    const Node& node = it->second;
    // A link is expanded when more components follow it, or when `follow_last` asks for it.
    // Otherwise the link node itself is the result, which is how kind and remove_attribute act on
    // the link. A relative target is read from the link's folder, because `current` has not
    // advanced.
    if (node.kind == FileKind::SymbolicLink && (!rest.empty() || follow_last)) {
      // The 33rd link on one path fails the lookup, so a link pointing at itself ends here.
      if (++hops > kMaxLinkHops) return std::nullopt;
      auto target = components(node.link_target);
      rest.insert(rest.begin(), target.begin(), target.end());
      // Every resolved path starts with "/": keeping that first character is the root.
      if (!node.link_target.empty() && node.link_target.front() == '/') current.erase(1);
      continue;
    }
    // A file or an unexpanded link cannot have further components below it.
    if (!rest.empty() && node.kind != FileKind::Directory) return std::nullopt;
    current = std::move(next);
  }
  return current;
}

SimSystem::Node& SimSystem::existing_locked(std::string_view path) {
  auto it = nodes_.find(canonical(path));
  if (it == nodes_.end()) throw std::invalid_argument("unknown simulated path");
  return it->second;
}

void SimSystem::add_node_locked(std::string_view path, Node node) {
  // Creates missing parents as folders recursively; each call needs the mutex held.
  const std::string key = canonical(path);
  if (key == "/") throw std::invalid_argument("the root folder always exists");
  const std::string parent = parent_of(key);
  if (!nodes_.contains(parent)) add_node_locked(parent, Node{.kind = FileKind::Directory});
  Node& dir = nodes_.at(parent);
  // Parents made by the recursion above stay in place when this or a later check throws.
  if (dir.kind != FileKind::Directory) throw std::invalid_argument("simulated parent is not a folder");
  auto [it, inserted] = nodes_.try_emplace(key, std::move(node));
  // A duplicate path throws and leaves the parent's entries untouched.
  if (!inserted) throw std::invalid_argument("simulated path already exists");
  // Entries keep insertion order, which is the order directory_entries reports.
  dir.entries.push_back(key.substr(key.rfind('/') + 1));
}

namespace {

// Makes a real entry (and its missing parents) with the given attributes.
void add_on_disk(const std::string& path, FileKind kind, const std::string& target,
                 const std::set<std::string>& attributes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Missing parents are created with errors ignored; the kind-specific step below reports the
  // failure.
  fs::create_directories(fs::path(path).parent_path(), ec);
  bool made = false;
  switch (kind) {
    case FileKind::Directory:
      made = ::mkdir(path.c_str(), 0755) == 0;
      break;
    case FileKind::SymbolicLink:
      made = ::symlink(target.c_str(), path.c_str()) == 0;
      break;
    default: {
      // O_EXCL makes an existing file a failure, matching mkdir and symlink, which also fail on an
      // existing path.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      made = fd >= 0 && ::close(fd) == 0;
    }
  }
  if (!made) throw std::invalid_argument("simulated path cannot be made on disk");
  for (const auto& name : attributes) {
    const std::string value = "0081;00000000;Simulated;";
    // Every attribute gets the same fixed value in the "user." namespace. The l-variant sets it on
    // a link itself, not its target.
    if (::lsetxattr(path.c_str(), ("user." + name).c_str(), value.data(), value.size(), 0) != 0) {
      throw std::invalid_argument("extended attribute cannot be set on disk");
    }
  }
}

}  // namespace

void SimSystem::add_directory(std::string_view path, std::set<std::string> attributes) {
  std::lock_guard lock(mutex_);
  // Paths under the disk root go to the real file system; all others become simulated nodes.
  if (auto disk = on_disk_locked(path)) return add_on_disk(*disk, FileKind::Directory, {}, attributes);
  add_node_locked(path, Node{.kind = FileKind::Directory, .attributes = {attributes.begin(), attributes.end()}});
}

void SimSystem::add_file(std::string_view path, std::set<std::string> attributes) {
  std::lock_guard lock(mutex_);
  if (auto disk = on_disk_locked(path)) return add_on_disk(*disk, FileKind::File, {}, attributes);
  add_node_locked(path, Node{.kind = FileKind::File, .attributes = {attributes.begin(), attributes.end()}});
}

void SimSystem::add_symlink(std::string_view path, std::string target, std::set<std::string> attributes) {
  std::lock_guard lock(mutex_);
  if (auto disk = on_disk_locked(path)) return add_on_disk(*disk, FileKind::SymbolicLink, target, attributes);
  add_node_locked(path, Node{.kind = FileKind::SymbolicLink,
                             .link_target = std::move(target),
                             .attributes = {attributes.begin(), attributes.end()}});
}

std::set<std::string> SimSystem::attributes_of(std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (auto disk = on_disk_locked(path)) {
    // The real list is read into a 64 KiB buffer of NUL-separated names, and a failed read is
    // reported as an unknown path.
    std::string names(64 * 1024, '\0');
    const ssize_t n = ::llistxattr(disk->c_str(), names.data(), names.size());
    if (n < 0) throw std::invalid_argument("unknown simulated path");
    std::set<std::string> out;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const std::string name(names.c_str() + at);
      // Only "user." names are returned, stripped of that prefix: "user.a\0security.x\0" gives
      // {"a"}.
      if (name.starts_with("user.")) out.insert(name.substr(5));
      at += name.size() + 1;
    }
    return out;
  }
  auto it = nodes_.find(canonical(path));
  if (it == nodes_.end()) throw std::invalid_argument("unknown simulated path");
  return {it->second.attributes.begin(), it->second.attributes.end()};
}

std::vector<std::string> SimSystem::attribute_removals() const {
  std::lock_guard lock(mutex_);
  return removals_;
}

void SimSystem::protect_attributes(std::string_view path, bool protect) {
  std::lock_guard lock(mutex_);
  existing_locked(path).attributes_protected = protect;
}

void SimSystem::fail_metadata(std::string_view path, bool fail) {
  std::lock_guard lock(mutex_);
  existing_locked(path).metadata_fails = fail;
}

void SimSystem::fail_listing_after(std::string_view path, std::optional<size_t> entries) {
  std::lock_guard lock(mutex_);
  existing_locked(path).listing_fails_after = entries;
}

bool SimSystem::remove_attribute(std::string_view path, std::string_view name) {
  std::lock_guard lock(mutex_);
  // The path is recorded before any check, so the log also holds removals that fail or find
  // nothing.
  removals_.emplace_back(path);
  if (auto disk = on_disk_locked(path)) return ::lremovexattr(disk->c_str(), ("user." + std::string(name)).c_str()) == 0;
  // The final link is not followed, so the attribute is removed from the link itself.
  const auto key = resolve_locked(path, false);
  if (!key) return false;
  Node& node = nodes_.at(*key);
  // Protected nodes refuse removal and keep the attribute.
  if (node.attributes_protected) return false;
  auto it = node.attributes.find(name);
  if (it == node.attributes.end()) return false;
  node.attributes.erase(it);
  return true;
}

std::optional<FileKind> SimSystem::kind(std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (auto disk = on_disk_locked(path)) {
    struct stat st {};
    // lstat describes a final link itself, and the simulated branch matches by passing follow_last
    // false.
    if (::lstat(disk->c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return FileKind::Directory;
    if (S_ISLNK(st.st_mode)) return FileKind::SymbolicLink;
    return S_ISREG(st.st_mode) ? FileKind::File : FileKind::Other;
  }
  const auto key = resolve_locked(path, false);
  if (!key) return std::nullopt;
  const Node& node = nodes_.at(*key);
  // A node marked to fail metadata looks as though it does not exist.
  if (node.metadata_fails) return std::nullopt;
  return node.kind;
}

std::vector<std::string> SimSystem::directory_entries(std::string_view path) const {
  std::lock_guard lock(mutex_);
  if (auto disk = on_disk_locked(path)) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(disk->c_str());
    if (!dir) return out;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
  }
  // Listing follows a final link to its folder. An unknown path or one that is not a folder gives
  // an empty list.
  const auto key = resolve_locked(path, true);
  if (!key) return {};
  const Node& node = nodes_.at(*key);
  if (node.kind != FileKind::Directory) return {};
  std::vector<std::string> out = node.entries;
  // A folder with five entries and a limit of 2 lists only the first two.
  if (node.listing_fails_after && *node.listing_fails_after < out.size()) out.resize(*node.listing_fails_after);
  return out;
}

}  // namespace ov::os::sim
