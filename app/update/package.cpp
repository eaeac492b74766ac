/*
 * Checks and unpacks a tar update package, optionally gzip-compressed, from a file descriptor with
 * libarchive. inspect_package and unpack_package each open a fresh reader whose own offset starts
 * at zero. Each reader drives walk, which checks every entry (name, kind, link target, count,
 * total size) against a tree of the names seen so far and then hands it to a visitor.
 * unpack_package runs the whole check first. Only then does it run a second walk, whose visitor
 * makes folders, links and files through the TreeWriter. The second walk repeats every check.
 */
#include "app/update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "ov-core/files.h"

namespace orvane::update {
namespace {

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

PackageError invalid(std::string text) { return PackageError{PackageError::Kind::Invalid, std::move(text), {}}; }
PackageError file_error(std::string text, std::error_code code) {
  return PackageError{PackageError::Kind::File, std::move(text), code};
}

// The package file, read with positioned reads so that the two passes (and
// anyone else holding the descriptor) never share an offset.
struct Source {
  int fd = -1;
  // The next offset to read. It starts at 0, so each reader sees the archive from the file's
  // start, whatever the descriptor's own position.
  off_t at = 0;
  // One 64 KiB buffer, reused for every read. The pointer handed to libarchive points into it
  // until the next read overwrites it.
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

// The libarchive read callback reads the next chunk at `at` and retries on EINTR. A return of 0 at
// end of file tells libarchive the data is over. A failure records errno in the archive and
// returns -1.
la_ssize_t read_source(archive* a, void* data, const void** out) {
  auto& source = *static_cast<Source*>(data);
  while (true) {
    const ssize_t n = ::pread(source.fd, source.buffer.data(), source.buffer.size(), source.at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "could not read the package");
      return -1;
    }
    source.at += n;
    *out = source.buffer.data();
    return n;
  }
}

// Skipping a stored file's contents costs nothing: the next read starts past
// them, and one past the end reads nothing, which the reader reports.
la_int64_t skip_source(archive*, void* data, la_int64_t request) {
  // Reports the whole request as skipped; nothing checks it against the file's size here.
  static_cast<Source*>(data)->at += static_cast<off_t>(request);
  return request;
}

struct Reader {
  Source source;
  // Members are destroyed in reverse order, so the archive is freed while the Source it reads from
  // still exists.
  Archive archive{nullptr, &archive_read_free};
};

// Returns null when libarchive cannot allocate a reader or the open fails. Both callers turn this
// into "not a readable archive".
std::unique_ptr<Reader> open_archive(int fd) {
  auto reader = std::make_unique<Reader>();
  reader->source.fd = fd;
  reader->archive.reset(archive_read_new());
  if (!reader->archive) return nullptr;
  archive* a = reader->archive.get();
  // Only gzip and tar are enabled, so any other compression or format is refused.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open2(a, &reader->source, nullptr, read_source, skip_source, nullptr) != ARCHIVE_OK) {
    return nullptr;
  }
  return reader;
}

// What each name inside the bundle is, as the entries so far made it: a
// folder (named or implied), a file or a link. One step per component, so a
// check costs the length of the path, whatever the depth.
struct Node {
  // Directory is the default so that a node created for an intermediate component counts as a
  // folder until an entry names it otherwise.
  PackageEntry::Kind kind = PackageEntry::Kind::Directory;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
};

// Joins components with "/": {"Contents","MacOS","x"} gives "Contents/MacOS/x", and an empty list
// gives the empty path of the bundle itself.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Places one entry in the tree of names, or says which rule it breaks.
std::expected<void, std::string> place(Node& bundle, const std::vector<std::string>& components,
                                       PackageEntry::Kind kind) {
  using Kind = PackageEntry::Kind;
  // Walks from the bundle's root, creating implied folder nodes for intermediate components as
  // needed.
  Node* node = &bundle;
  // Nothing is written through a link or into a file.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    auto& child = node->children[components[i]];
    if (!child) child = std::make_unique<Node>();
    if (child->kind == Kind::Link) return std::unexpected("lies inside a link");
    if (child->kind == Kind::File) return std::unexpected("lies inside a file");
    node = child.get();
  }
  // An empty component list is the bundle folder itself. Only a folder entry may name it, and
  // nothing is recorded in the tree for it.
  if (components.empty()) {
    if (kind != Kind::Directory) return std::unexpected("the bundle is not a folder");
    return {};
  }
  auto& last = node->children[components.back()];
  // Nothing is named twice, but a folder may repeat.
  if (last && (kind != Kind::Directory || last->kind != Kind::Directory)) return std::unexpected("is named twice");
  if (!last) last = std::make_unique<Node>();
  // With "Contents/x" first a file, a later "Contents/x" fails as named twice and a later
  // "Contents/x/y" fails as lying inside a file. A repeated "Contents/" folder just stays
  // Directory.
  last->kind = kind;
  return {};
}

// Every entry of the archive, checked; `visit` sees each with its path's
// components and the archive positioned at its data.
template <class Visit>
std::expected<PackageListing, PackageError> walk(archive* a, Visit visit) {
  // The first entry's top component fixes the bundle name, and every later entry must share it.
  PackageListing listing;
  Node bundle;
  // The sum of the regular files' declared sizes, checked against kMaxUnpackedBytes after each
  // entry.
  uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still counts as a readable header. Any other status below ARCHIVE_OK, including
    // ARCHIVE_RETRY, ends the walk.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(invalid(fmt::format("not a readable archive ({})", archive_error_string(a) ? archive_error_string(a) : "unknown")));
    }
    // Counted before the entry is added, so kMaxEntries entries are accepted and the next header
    // fails.
    if (listing.entries.size() >= kMaxEntries) return std::unexpected(invalid("too many entries"));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return std::unexpected(invalid("an entry without a readable name"));
    // Checked before anything else looks at the path: a deep one costs no
    // more than this.
    if (std::strlen(raw) > kMaxPathBytes) {
      return std::unexpected(invalid(fmt::format("an entry's path is longer than {} bytes", kMaxPathBytes)));
    }
    auto components = entry_components(raw);
    if (!components) return std::unexpected(invalid(fmt::format("entry {}: {}", raw, components.error())));
    // front() always has an element here, because entry_components refuses a path with no
    // components.
    const std::string& top = components->front();
    if (listing.bundle_name.empty()) {
      // The name must be longer than ".app" itself: "Orvane.app" passes, while ".app" and "Orvane"
      // do not.
      if (top.size() <= 4 || !top.ends_with(".app")) return std::unexpected(invalid("the package holds no .app folder"));
      listing.bundle_name = top;
    } else if (top != listing.bundle_name) {
      return std::unexpected(invalid(fmt::format("entry {} lies outside the bundle", raw)));
    }
    // From here on, paths are inside the bundle. An entry of just "Orvane.app/" leaves no
    // components and stands for the bundle folder.
    components->erase(components->begin());

    PackageEntry out;
    out.path = join(*components);
    // Only permission bits are kept; the 0777 mask drops setuid, setgid and sticky bits.
    out.mode = static_cast<uint32_t>(archive_entry_perm(entry)) & 0777;
    // Hard links are refused before the type is read, whatever type the entry reports.
    if (archive_entry_hardlink(entry)) return std::unexpected(invalid(fmt::format("entry {} is a hard link", raw)));
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        out.kind = PackageEntry::Kind::Directory;
        break;
      case AE_IFREG:
        out.kind = PackageEntry::Kind::File;
        // A negative or unknown size counts as 0 toward the total.
        out.size = archive_entry_size(entry) > 0 ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        break;
      case AE_IFLNK: {
        out.kind = PackageEntry::Kind::Link;
        const char* target = archive_entry_symlink(entry);
        out.link_target = target ? target : "";
        if (out.link_target.size() > kMaxPathBytes) {
          return std::unexpected(invalid(fmt::format("link {} is longer than {} bytes", raw, kMaxPathBytes)));
        }
        // A link's folder is its components less its own name. A link with no components would be
        // the bundle itself, which the next check refuses.
        std::vector<std::string> dir(components->begin(), components->end());
        if (!dir.empty()) dir.pop_back();
        if (components->empty() || !link_stays_inside(dir, out.link_target)) {
          return std::unexpected(invalid(fmt::format("link {} points outside the bundle", raw)));
        }
        break;
      }
      default:
        return std::unexpected(invalid(fmt::format("entry {} is not a folder, file or link", raw)));
    }
    // place runs after the kind checks, so the tree records only entries that passed them. The
    // bundle's own entry reports its error without a name, since it has none inside the bundle.
    if (auto placed = place(bundle, *components, out.kind); !placed) {
      if (components->empty()) return std::unexpected(invalid(placed.error()));
      return std::unexpected(invalid(fmt::format("entry {} {}", raw, placed.error())));
    }
    total += out.size;
    if (total > kMaxUnpackedBytes) return std::unexpected(invalid("the package unpacks too large"));
    // The visitor runs before the entry is recorded, and its failure ends the walk with its own
    // error.
    if (auto visited = visit(out, *components); !visited) return std::unexpected(visited.error());
    listing.entries.push_back(std::move(out));
  }
  // An archive with no entries at all leaves the name empty.
  if (listing.bundle_name.empty()) return std::unexpected(invalid("the package is empty"));
  return listing;
}

// Copies the current entry's data into a file the writer creates, 64 KiB at a time, until
// archive_read_data returns 0. A read error makes the package Invalid, while a create or write
// error is a File error. finish_file applies the entry's mode last.
std::expected<void, PackageError> write_file(archive* reader, const PackageEntry& entry,
                                             const std::vector<std::string>& parts, ov::core::TreeWriter& into) {
  auto file = into.create_file(parts);
  if (!file) return std::unexpected(file_error(fmt::format("could not create {}", entry.path), file.error()));
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) return std::unexpected(invalid(fmt::format("entry {} could not be read", entry.path)));
    if (auto ok = ov::core::write_all(file->get(), std::string_view(buffer.data(), static_cast<size_t>(n))); !ok) {
      return std::unexpected(file_error(fmt::format("could not write {}", entry.path), ok.error()));
    }
  }
  if (auto done = into.finish_file(std::move(*file), entry.mode); !done) {
    return std::unexpected(file_error(fmt::format("could not write {}", entry.path), done.error()));
  }
  return {};
}

}  // namespace

// Splits on "/", including the text after the last slash, so "a//./b/" gives {"a","b"}. Because
// the loop runs while at <= size, the empty path is visited once and ends as "empty path".
std::expected<std::vector<std::string>, std::string> entry_components(std::string_view path) {
  if (path.starts_with('/')) return std::unexpected("absolute path");
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    // ".." is refused anywhere, even where it would stay inside, as in "a/../b".
    if (part == "..") return std::unexpected("\"..\" in the path");
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = slash + 1;
  }
  if (out.empty()) return std::unexpected("empty path");
  return out;
}

// Counts the leading ".." components against the link's depth. A link in Contents/MacOS (depth 2)
// may use "../../x" but not "../../../x". Empty and "." parts are skipped, and an empty or
// absolute target is refused.
bool link_stays_inside(const std::vector<std::string>& link_dir, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  size_t ups = 0;
  bool past_ups = false;
  size_t at = 0;
  while (at <= target.size()) {
    const size_t slash = std::min(target.find('/', at), target.size());
    const std::string_view part = target.substr(at, slash - at);
    if (part == "..") {
      // A ".." after a name could climb out of a folder that is itself a link.
      if (past_ups) return false;
      ++ups;
    } else if (!part.empty() && part != ".") {
      past_ups = true;
    }
    at = slash + 1;
  }
  // As many ".." as the depth reaches the bundle folder itself, which is allowed.
  return ups <= link_dir.size();
}

// The no-op visitor makes this a pure check. The reader is freed on return and the descriptor
// stays open.
std::expected<PackageListing, PackageError> inspect_package(int fd) {
  auto reader = open_archive(fd);
  if (!reader) return std::unexpected(invalid("not a readable archive"));
  return walk(reader->archive.get(), [](const PackageEntry&, const std::vector<std::string>&)
                                         -> std::expected<void, PackageError> { return {}; });
}

std::expected<PackageListing, PackageError> unpack_package(int fd, ov::core::TreeWriter& into) {
  // The full check runs before any write, so a bad entry late in the archive stops the unpack
  // before the first file exists. The checked listing is discarded, and the second walk returns
  // its own.
  if (auto checked = inspect_package(fd); !checked) return checked;
  // A new reader has its own Source, so reading starts again at offset 0.
  auto opened = open_archive(fd);
  if (!opened) return std::unexpected(invalid("not a readable archive"));
  archive* reader = opened->archive.get();
  return walk(reader, [&](const PackageEntry& entry,
                          const std::vector<std::string>& parts) -> std::expected<void, PackageError> {
    // Folders and links share the error path below. Files return write_file's result directly,
    // since it tells create, read and write failures apart.
    std::expected<void, std::error_code> made;
    switch (entry.kind) {
      case PackageEntry::Kind::Directory:
        made = into.make_folder(parts, entry.mode);
        break;
      case PackageEntry::Kind::Link:
        made = into.make_link(parts, entry.link_target);
        break;
      case PackageEntry::Kind::File:
        return write_file(reader, entry, parts, into);
    }
    if (!made) return std::unexpected(file_error(fmt::format("could not make {}", entry.path), made.error()));
    return {};
  });
}

}  // namespace orvane::update
