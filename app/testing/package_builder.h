/*
 * Builds update packages in memory for tests. make_package writes a list of PackageItem entries
 * into a pax tar archive, gzip-compressed unless told otherwise, and libarchive streams the
 * archive into a std::string. package_file and staged_package then put those bytes in an anonymous
 * memory file, so code under test reads them as it would a downloaded package. bundle_items
 * supplies a small application bundle to feed make_package, and incompressible_bytes supplies
 * contents that gzip cannot shrink much.
 */
#pragma once
// Test support: update packages (tar, optionally gzip-compressed) built in
// memory from a list of entries, any of them as odd as a test needs.

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/update/self_updater.h"
#include "ov-core/files.h"

namespace orvane::testing {

// One archive entry, whose path, data and mode go into the header exactly as given, with nothing
// normalised or checked here.
struct PackageItem {
  enum class Kind { Directory, File, Link, HardLink, Fifo };
  Kind kind = Kind::File;
  std::string path;
  // A file's contents, or a link's target.
  std::string data;
  // Permission bits only; the file type comes from kind.
  uint32_t mode = 0644;
};

inline std::string make_package(const std::vector<PackageItem>& items, bool gzip = true) {
  // The writer is released through archive_write_free when the function returns.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  // Restricted pax writes plain ustar headers and adds pax extended headers only for entries that
  // need them.
  archive_write_set_format_pax_restricted(a.get());
  if (gzip) archive_write_add_filter_gzip(a.get());
  std::string out;
  // The write callback appends every block libarchive produces to `out` and reports all of it as
  // written. With no open or close callbacks, `out` holds the whole archive once the writer is
  // closed.
  archive_write_open(
      a.get(), &out, nullptr,
      [](archive*, void* user, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& item : items) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
    archive_entry_set_pathname(e.get(), item.path.c_str());
    archive_entry_set_perm(e.get(), item.mode);
    switch (item.kind) {
      case PackageItem::Kind::Directory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case PackageItem::Kind::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        // Only File entries get a size, and it matches the data written below.
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.data.size()));
        break;
      case PackageItem::Kind::Link:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), item.data.c_str());
        break;
      case PackageItem::Kind::HardLink:
        // A hard link is written as a regular-file header that names the earlier path held in
        // `data`; no contents follow it, because data is only written for File.
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_hardlink(e.get(), item.data.c_str());
        break;
      case PackageItem::Kind::Fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
    }
    archive_write_header(a.get(), e.get());
    // An empty file has size zero and needs no data block.
    if (item.kind == PackageItem::Kind::File && !item.data.empty()) {
      archive_write_data(a.get(), item.data.data(), item.data.size());
    }
  }
  // Closing flushes the compressor and the tar end-of-archive blocks into `out`; returning before
  // this would leave the archive truncated.
  archive_write_close(a.get());
  return out;
}

// An application bundle with its executable (a shell script printing
// `marker`), a resource and a framework-style link.
inline std::vector<PackageItem> bundle_items(std::string_view bundle = "Orvane.app",
                                             std::string_view executable = "orvane",
                                             std::string_view marker = "new") {
  const std::string b(bundle);
  // Parents come before children, so unpacking in order creates each directory before its
  // contents. The link target is relative and points at Resources beside it.
  return {
      {PackageItem::Kind::Directory, b, "", 0755},
      {PackageItem::Kind::Directory, b + "/Contents", "", 0755},
      {PackageItem::Kind::Directory, b + "/Contents/MacOS", "", 0755},
      {PackageItem::Kind::File, b + "/Contents/MacOS/" + std::string(executable),
       "#!/bin/sh\necho " + std::string(marker) + "\n", 0755},
      {PackageItem::Kind::Directory, b + "/Contents/Resources", "", 0755},
      {PackageItem::Kind::File, b + "/Contents/Resources/version.txt", std::string(marker), 0644},
      {PackageItem::Kind::Link, b + "/Contents/Current", "Resources", 0777},
  };
}

// Bytes that compress no better than a program does (deterministic).
inline std::string incompressible_bytes(size_t n) {
  std::string out(n, '\0');
  // The fixed seed makes every call with the same n return the same bytes.
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    // One xorshift step (shifts 13, 17, 5) per byte; the low 8 bits of the state become the byte.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// `bytes` in a file of their own (in memory), as a downloaded package is read.
inline ov::core::UniqueFd package_file(std::string_view bytes) {
  // An anonymous file with a real descriptor, closed on exec, that leaves nothing on disk.
  ov::core::UniqueFd fd(::memfd_create("package", MFD_CLOEXEC));
  // A failed write resets the descriptor, so the caller gets an empty UniqueFd whether creation or
  // writing failed.
  if (fd && !ov::core::write_all(fd.get(), bytes)) fd.reset();
  return fd;
}

// Pairs the in-memory file with the size that update::StagedPackage carries; the size is taken
// from `bytes`, not from the file.
inline update::StagedPackage staged_package(std::string_view bytes) {
  return update::StagedPackage{package_file(bytes), bytes.size()};
}

}  // namespace orvane::testing
