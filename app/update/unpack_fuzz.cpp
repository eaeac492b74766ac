// The unpacking of update packages writes what outside bytes describe. Each
// input is unpacked into a fresh staging folder inside a sandbox that also
// holds a folder the package must never reach. Whatever the bytes:
//   - nothing outside the staging folder changes;
//   - a package the first pass refuses leaves the staging folder empty;
//   - what is written holds only folders, regular files with one name each,
//     and links whose targets stay inside the bundle: no device, FIFO,
//     socket or hard link;
//   - an accepted package's every entry is there, of its own kind.
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/package.h"
#include "ov-core/file_tree.h"
#include "ov-core/files.h"

namespace {

namespace fs = std::filesystem;
using orvane::update::PackageEntry;

constexpr std::string_view kCanary = "never written by a package";

// The names in a folder; none when it cannot be read.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// Gives every folder below `dir` (and `dir`) room to be read and removed,
// whatever mode the package set; never follows a link.
void open_up(const fs::path& dir) {
  ::chmod(dir.c_str(), 0700);
  for (const auto& name : names_in(dir)) {
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) open_up(dir / name);
  }
}

struct Sandbox {
  fs::path root, staging, outside;
};

const Sandbox& sandbox() {
  static const Sandbox box = [] {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "ov-unpack-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) __builtin_trap();
    // Removed at exit through a copy that outlives every static object.
    static char* const kept = ::strdup(pattern.c_str());
    std::atexit([] {
      std::error_code ignored;
      open_up(kept);
      fs::remove_all(kept, ignored);
    });
    Sandbox out{pattern, fs::path(pattern) / "staging", fs::path(pattern) / "outside"};
    fs::create_directory(out.outside);
    if (!ov::core::write_file_atomically(out.outside / "canary", kCanary)) __builtin_trap();
    return out;
  }();
  return box;
}

// Every entry below the staging folder, by its "/"-joined path, with its status.
void list(const fs::path& dir, const std::string& prefix, std::map<std::string, struct stat>& out) {
  for (const auto& name : names_in(dir)) {
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) != 0) __builtin_trap();
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    out.emplace(path, st);
    if (S_ISDIR(st.st_mode)) list(dir / name, path, out);
  }
}

std::vector<std::string> components_of(const std::string& path) {
  auto parts = orvane::update::entry_components(path);
  if (!parts) __builtin_trap();
  return *parts;
}

void check_outside_untouched(const Sandbox& box) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(box.root)) names.insert(e.path().filename().string());
  if (names != std::set<std::string>{"outside", "staging"}) __builtin_trap();
  size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(box.outside)) ++count;
  if (count != 1 || ov::core::read_file(box.outside / "canary").value_or("") != kCanary) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Sandbox& box = sandbox();
  std::error_code ec;
  if (fs::exists(box.staging, ec)) open_up(box.staging);
  fs::remove_all(box.staging, ec);
  if (ec || !fs::create_directory(box.staging, ec)) __builtin_trap();

  ov::core::UniqueFd file(::memfd_create("package", MFD_CLOEXEC));
  if (!file || !ov::core::write_all(file.get(), std::string_view(reinterpret_cast<const char*>(data), size))) {
    __builtin_trap();
  }
  const bool inspected = orvane::update::inspect_package(file.get()).has_value();
  auto writer = ov::core::TreeWriter::open(box.staging);
  if (!writer) __builtin_trap();
  auto unpacked = orvane::update::unpack_package(file.get(), *writer);
  if (unpacked && !writer->finish()) __builtin_trap();
  open_up(box.staging);

  check_outside_untouched(box);
  std::map<std::string, struct stat> written;
  list(box.staging, "", written);
  if (!inspected) {
    if (unpacked || !written.empty()) __builtin_trap();
    return 0;
  }
  for (const auto& [path, st] : written) {
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink((box.staging / path).c_str(), target.data(), target.size());
      if (n < 0) __builtin_trap();
      target.resize(static_cast<size_t>(n));
      auto dir = components_of(path);
      dir.pop_back();
      if (!orvane::update::link_stays_inside(dir, target)) __builtin_trap();
    } else if (S_ISREG(st.st_mode)) {
      if (st.st_nlink != 1) __builtin_trap();
    } else if (!S_ISDIR(st.st_mode)) {
      __builtin_trap();
    }
  }
  if (!unpacked) return 0;
  for (const auto& entry : unpacked->entries) {
    if (entry.path.empty()) continue;
    auto found = written.find(entry.path);
    if (found == written.end()) __builtin_trap();
    const mode_t type = found->second.st_mode & S_IFMT;
    const mode_t expected = entry.kind == PackageEntry::Kind::Directory ? S_IFDIR
                            : entry.kind == PackageEntry::Kind::File    ? S_IFREG
                                                                        : S_IFLNK;
    if (type != expected) __builtin_trap();
  }
  return 0;
}
