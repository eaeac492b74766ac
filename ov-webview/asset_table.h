#pragma once
// The table of embedded assets: every file the pages load, stored as one
// Brotli stream per file under its path key ("/build/renderer.js"), in a
// constant table keyed by a perfect hash found when the table was built. A
// lookup hashes the key once and compares it with the one entry in its slot;
// it allocates nothing. The build step (ov-asset-gen) produces the table as
// C++ source; tests build small ones at run time with build_asset_table.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-webview/types.h"

namespace ov::webview {

// One entry of the table. `data` is the whole Brotli stream (no header, no
// length prefix); `plain_size` is the size it decompresses to.
struct WebAsset {
  std::string_view key;
  std::span<const uint8_t> data;
  size_t plain_size = 0;
};

// The hash of the concatenation of `parts` under `seed`. The generator and the
// lookup share it, so it must never change without regenerating the table
// (the generator writes the table with the same function).
uint64_t asset_key_hash(std::initializer_list<std::string_view> parts, uint64_t seed) noexcept;

// A view of a constant table: `slots` has a power-of-two size; each slot holds
// the index + 1 of the entry whose key hashes there, or 0.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr AssetTable(std::span<const WebAsset> entries, std::span<const uint16_t> slots, uint64_t seed)
      : entries_(entries), slots_(slots), seed_(seed) {}

  // The entry whose key is the concatenation of `parts` ("/", path, ".html"),
  // or null. One hash, one comparison, no allocation.
  const WebAsset* find(std::initializer_list<std::string_view> parts) const noexcept;
  const WebAsset* find(std::string_view key) const noexcept { return find({key}); }

  std::span<const WebAsset> entries() const noexcept { return entries_; }
  std::span<const uint16_t> slots() const noexcept { return slots_; }
  uint64_t seed() const noexcept { return seed_; }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::span<const WebAsset> entries_;
  std::span<const uint16_t> slots_;
  uint64_t seed_ = 0;
};

// The table and the content-security hashes of its scripts ("'sha256-…'",
// in the order the build was given them), as the application carries them.
struct EmbeddedAssets {
  AssetTable table;
  std::vector<std::string> script_hashes;
};

// A seed and slot array under which every key has a slot of its own; an error
// for a duplicate key or more keys than a slot can index.
struct AssetSlots {
  uint64_t seed = 0;
  std::vector<uint16_t> slots;
};
std::expected<AssetSlots, std::string> make_asset_slots(std::span<const std::string> keys);

// Compresses `plain` into one Brotli stream (quality 0..11).
std::expected<Bytes, std::string> brotli_compress(std::span<const uint8_t> plain, int quality);

// Decompresses a whole stream that must yield exactly `plain_size` bytes.
std::expected<Bytes, std::string> brotli_decompress(std::span<const uint8_t> stream, size_t plain_size);

// "'sha256-" + the standard Base64 form of the SHA-256 digest + "'".
std::string script_hash_source(std::span<const uint8_t> plain);

// A table that owns its keys and streams, built from plain files at run time.
class BuiltAssetTable {
 public:
  // `files` are (key, plain bytes); keys begin with "/".
  static std::expected<BuiltAssetTable, std::string> build(std::vector<std::pair<std::string, Bytes>> files,
                                                           int quality);
  BuiltAssetTable(BuiltAssetTable&&) noexcept = default;
  BuiltAssetTable& operator=(BuiltAssetTable&&) noexcept = default;

  // Valid as long as this object lives (moves keep it valid).
  AssetTable table() const noexcept { return AssetTable(entries_, slots_.slots, slots_.seed); }
  std::span<const std::string> keys() const noexcept { return keys_; }
  std::span<const Bytes> streams() const noexcept { return streams_; }
  AssetSlots const& slots() const noexcept { return slots_; }

 private:
  BuiltAssetTable() = default;
  std::vector<std::string> keys_;
  std::vector<Bytes> streams_;
  std::vector<WebAsset> entries_;
  AssetSlots slots_;
};

}  // namespace ov::webview
