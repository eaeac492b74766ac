// Update packages come from outside (verified, but still read by libarchive
// and checked here). Whatever the bytes, the check answers a listing or a
// reason, and every entry it lets through names a path inside the bundle in
// its plain form, with links that cannot lead out of it.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/update/package.h"
#include "ov-core/files.h"

namespace {

void check_entry(const orvane::update::PackageEntry& entry) {
  using orvane::update::PackageEntry;
  if (entry.path.empty()) {
    if (entry.kind != PackageEntry::Kind::Directory) __builtin_trap();
    return;
  }
  auto components = orvane::update::entry_components(entry.path);
  if (!components) __builtin_trap();
  std::string joined;
  for (const auto& c : *components) joined += (joined.empty() ? "" : "/") + c;
  if (joined != entry.path) __builtin_trap();
  if (entry.kind == PackageEntry::Kind::Link) {
    components->pop_back();
    if (!orvane::update::link_stays_inside(*components, entry.link_target)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ov::core::UniqueFd file(::memfd_create("package", MFD_CLOEXEC));
  if (!file || !ov::core::write_all(file.get(), bytes)) __builtin_trap();
  if (auto listing = orvane::update::inspect_package(file.get())) {
    if (!listing->bundle_name.ends_with(".app")) __builtin_trap();
    for (const auto& entry : listing->entries) {
      if (entry.path.size() > orvane::update::kMaxPathBytes) __builtin_trap();
      check_entry(entry);
    }
  }
  // The same input as an entry path: what is accepted has no ".." and is relative.
  if (auto components = orvane::update::entry_components(bytes)) {
    for (const auto& c : *components) {
      if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
