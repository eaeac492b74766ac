#pragma once
// Reading and unpacking an update package (format in app/update/feed.h).
//
// The package is a file, read twice: once to check every entry, then to
// write. Nothing is written for a package that breaks a rule:
//   - one top-level folder whose name ends in ".app"; every entry lies in it;
//   - entry paths are relative, with no ".." component, and at most
//     kMaxPathBytes long, as are link targets;
//   - entries are folders, regular files or symbolic links, each named once
//     (a folder may repeat);
//   - a link's target is relative: leading ".." components that stay within
//     the bundle, then plain names; nothing is written through a link;
//   - at most kMaxEntries entries and kMaxUnpackedBytes of file contents.
// Files keep their permission bits (0777 at most); folders are made private
// while being filled and get their own bits when the writer finishes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ov-core/file_tree.h"

namespace orvane::update {

inline constexpr size_t kMaxEntries = 100'000;
inline constexpr uint64_t kMaxUnpackedBytes = uint64_t{2} << 30;
// The Mac's PATH_MAX: no path longer than this can be installed there, and
// one this long is already far deeper than any bundle.
inline constexpr size_t kMaxPathBytes = 1024;

struct PackageEntry {
  enum class Kind { Directory, File, Link };
  Kind kind = Kind::File;
  // Inside the bundle, "/"-separated, no "." or ".." component; empty for the
  // bundle folder itself.
  std::string path;
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string link_target;
};

struct PackageListing {
  // The bundle folder's name in the archive ("Orvane.app").
  std::string bundle_name;
  std::vector<PackageEntry> entries;
};

struct PackageError {
  enum class Kind {
    Invalid,  // not an archive, or an entry breaks a rule
    File,     // reading the package or writing failed
  };
  Kind kind = Kind::Invalid;
  std::string text;
  std::error_code code;
};

// Checks an entry's path: the "/"-separated components, less empty and "."
// ones; none for an absolute path, a ".." component, or nothing left.
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view path);

// Whether a link at `link_dir` (components inside the bundle) may point at
// `target`.
bool link_stays_inside(const std::vector<std::string>& link_dir, std::string_view target);

// Pass one: the entries of the package in the file `fd` (read from its start
// with positioned reads; its offset is left alone) when it keeps every rule.
std::expected<PackageListing, PackageError> inspect_package(int fd);

// Pass two, after pass one: writes the bundle's contents below the writer's
// root, without finishing the writer. A failure in this pass leaves what was
// written for the caller to remove.
std::expected<PackageListing, PackageError> unpack_package(int fd, ov::core::TreeWriter& into);

}  // namespace orvane::update
