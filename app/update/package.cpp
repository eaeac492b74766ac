#include "app/update/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "ov-core/files.h"

namespace orvane::update {
namespace {

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

PackageError invalid(std::string text) { return PackageError{PackageError::Kind::Invalid, std::move(text), {}}; }
PackageError file_error(std::string text, int err = errno) {
  return PackageError{PackageError::Kind::File, std::move(text), std::error_code(err, std::generic_category())};
}

Archive open_archive(std::string_view bytes) {
  Archive a(archive_read_new(), &archive_read_free);
  if (!a) return a;
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) a.reset();
  return a;
}

std::string join(const std::vector<std::string>& parts, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (i > from ? "/" : "") + parts[i];
  return out;
}

// Every entry of the archive, checked; `visit` sees each with the archive
// positioned at its data.
template <class Visit>
std::expected<PackageListing, PackageError> walk(archive* a, Visit visit) {
  PackageListing listing;
  std::set<std::string> named;       // files and links: each once
  std::set<std::string> directories;
  std::set<std::string> links;
  uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return std::unexpected(invalid(fmt::format("not a readable archive ({})", archive_error_string(a) ? archive_error_string(a) : "unknown")));
    }
    if (listing.entries.size() >= kMaxEntries) return std::unexpected(invalid("too many entries"));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return std::unexpected(invalid("an entry without a readable name"));
    auto components = entry_components(raw);
    if (!components) return std::unexpected(invalid(fmt::format("entry {}: {}", raw, components.error())));
    const std::string& top = components->front();
    if (listing.bundle_name.empty()) {
      if (top.size() <= 4 || !top.ends_with(".app")) return std::unexpected(invalid("the package holds no .app folder"));
      listing.bundle_name = top;
    } else if (top != listing.bundle_name) {
      return std::unexpected(invalid(fmt::format("entry {} lies outside the bundle", raw)));
    }
    components->erase(components->begin());

    PackageEntry out;
    out.path = join(*components);
    out.mode = static_cast<uint32_t>(archive_entry_perm(entry)) & 0777;
    if (archive_entry_hardlink(entry)) return std::unexpected(invalid(fmt::format("entry {} is a hard link", raw)));
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        out.kind = PackageEntry::Kind::Directory;
        break;
      case AE_IFREG:
        out.kind = PackageEntry::Kind::File;
        out.size = archive_entry_size(entry) > 0 ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
        break;
      case AE_IFLNK: {
        out.kind = PackageEntry::Kind::Link;
        const char* target = archive_entry_symlink(entry);
        out.link_target = target ? target : "";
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
    if (components->empty() && out.kind != PackageEntry::Kind::Directory) {
      return std::unexpected(invalid("the bundle is not a folder"));
    }
    // Nothing is written through a link or into a file, and nothing is named twice.
    for (size_t i = 1; i < components->size(); ++i) {
      const std::string prefix =
          join(std::vector<std::string>(components->begin(), components->begin() + static_cast<ptrdiff_t>(i)));
      if (links.contains(prefix)) return std::unexpected(invalid(fmt::format("entry {} lies inside a link", raw)));
      if (named.contains(prefix)) return std::unexpected(invalid(fmt::format("entry {} lies inside a file", raw)));
      directories.insert(prefix);
    }
    if (out.kind == PackageEntry::Kind::Directory) {
      if (named.contains(out.path)) return std::unexpected(invalid(fmt::format("entry {} is named twice", raw)));
      directories.insert(out.path);
    } else {
      if (directories.contains(out.path) || !named.insert(out.path).second) {
        return std::unexpected(invalid(fmt::format("entry {} is named twice", raw)));
      }
      if (out.kind == PackageEntry::Kind::Link) links.insert(out.path);
    }
    total += out.size;
    if (total > kMaxUnpackedBytes) return std::unexpected(invalid("the package unpacks too large"));
    if (auto visited = visit(out); !visited) return std::unexpected(visited.error());
    listing.entries.push_back(std::move(out));
  }
  if (listing.bundle_name.empty()) return std::unexpected(invalid("the package is empty"));
  return listing;
}

// Opens (making it when missing) each folder of `components` below `root`,
// never through a link; the innermost folder's descriptor.
std::expected<int, PackageError> open_folder(int root, const std::vector<std::string>& components, size_t count) {
  int fd = ::dup(root);
  if (fd < 0) return std::unexpected(file_error("could not open the staging folder"));
  for (size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    if (::mkdirat(fd, name, 0700) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(file_error(fmt::format("could not make {}", name), err));
    }
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(file_error(fmt::format("could not open {}", name), err));
    fd = next;
  }
  return fd;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t at = 0;
  while (true) {
    const size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> entry_components(std::string_view path) {
  if (path.starts_with('/')) return std::unexpected("absolute path");
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (part == "..") return std::unexpected("\"..\" in the path");
    if (!part.empty() && part != ".") out.emplace_back(part);
    at = slash + 1;
  }
  if (out.empty()) return std::unexpected("empty path");
  return out;
}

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
  return ups <= link_dir.size();
}

std::expected<PackageListing, PackageError> inspect_package(std::string_view bytes) {
  Archive a = open_archive(bytes);
  if (!a) return std::unexpected(invalid("not a readable archive"));
  return walk(a.get(), [](const PackageEntry&) -> std::expected<void, PackageError> { return {}; });
}

std::expected<PackageListing, PackageError> unpack_package(std::string_view bytes, const std::filesystem::path& into) {
  if (auto checked = inspect_package(bytes); !checked) return checked;
  Archive a = open_archive(bytes);
  if (!a) return std::unexpected(invalid("not a readable archive"));
  Fd root{::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (root.fd < 0) return std::unexpected(file_error("could not open the staging folder"));
  std::map<std::string, uint32_t> folder_modes;
  archive* reader = a.get();

  auto written = walk(reader, [&](const PackageEntry& entry) -> std::expected<void, PackageError> {
    const auto parts = split(entry.path);
    if (entry.kind == PackageEntry::Kind::Directory) {
      auto fd = open_folder(root.fd, parts, parts.size());
      if (!fd) return std::unexpected(fd.error());
      ::close(*fd);
      folder_modes[entry.path] = entry.mode;
      return {};
    }
    auto parent = open_folder(root.fd, parts, parts.size() - 1);
    if (!parent) return std::unexpected(parent.error());
    Fd dir{*parent};
    const char* name = parts.back().c_str();
    if (entry.kind == PackageEntry::Kind::Link) {
      if (::symlinkat(entry.link_target.c_str(), dir.fd, name) != 0) {
        return std::unexpected(file_error(fmt::format("could not make the link {}", entry.path)));
      }
      return {};
    }
    Fd file{::openat(dir.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) return std::unexpected(file_error(fmt::format("could not create {}", entry.path)));
    char buffer[64 * 1024];
    while (true) {
      const la_ssize_t n = archive_read_data(reader, buffer, sizeof(buffer));
      if (n == 0) break;
      if (n < 0) return std::unexpected(invalid(fmt::format("entry {} could not be read", entry.path)));
      if (auto ok = ov::core::write_all(file.fd, std::string_view(buffer, static_cast<size_t>(n))); !ok) {
        return std::unexpected(file_error(fmt::format("could not write {}", entry.path), ok.error().value()));
      }
    }
    if (::fchmod(file.fd, entry.mode) != 0) return std::unexpected(file_error(fmt::format("could not set the mode of {}", entry.path)));
    const int fd = std::exchange(file.fd, -1);
    if (::close(fd) != 0) return std::unexpected(file_error(fmt::format("could not write {}", entry.path)));
    return {};
  });
  if (!written) return written;
  // Folders the archive only implies get the usual bits.
  for (const auto& entry : written->entries) {
    const auto parts = split(entry.path);
    for (size_t i = 1; i < parts.size(); ++i) {
      folder_modes.try_emplace(join(std::vector<std::string>(parts.begin(), parts.begin() + static_cast<ptrdiff_t>(i))),
                               0755);
    }
  }
  folder_modes.try_emplace("", 0755);
  // Innermost folders first, so that a folder without write permission is set last.
  for (auto it = folder_modes.rbegin(); it != folder_modes.rend(); ++it) {
    const auto parts = split(it->first);
    auto fd = open_folder(root.fd, parts, parts.size());
    if (!fd) return std::unexpected(fd.error());
    Fd folder{*fd};
    if (::fchmod(folder.fd, it->second) != 0) {
      return std::unexpected(file_error(fmt::format("could not set the mode of {}", it->first)));
    }
  }
  return written;
}

}  // namespace orvane::update
