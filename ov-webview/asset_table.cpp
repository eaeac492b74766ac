#include "ov-webview/asset_table.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>
#include <set>

namespace ov::webview {

uint64_t asset_key_hash(std::initializer_list<std::string_view> parts, uint64_t seed) noexcept {
  // FNV-1a over the bytes, started from the seed, then a final mix so that the
  // low bits (the slot) depend on every byte.
  uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (std::string_view part : parts) {
    for (char c : part) {
      h ^= static_cast<uint8_t>(c);
      h *= 0x100000001b3ull;
    }
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

const WebAsset* AssetTable::find(std::initializer_list<std::string_view> parts) const noexcept {
  if (slots_.empty()) return nullptr;
  const uint16_t slot = slots_[asset_key_hash(parts, seed_) & (slots_.size() - 1)];
  if (slot == 0 || slot > entries_.size()) return nullptr;
  const WebAsset& entry = entries_[slot - 1];
  // The key equals the concatenation when each part matches in turn.
  std::string_view rest = entry.key;
  for (std::string_view part : parts) {
    if (!rest.starts_with(part)) return nullptr;
    rest.remove_prefix(part.size());
  }
  return rest.empty() ? &entry : nullptr;
}

std::expected<AssetSlots, std::string> make_asset_slots(std::span<const std::string> keys) {
  if (std::set<std::string_view>(keys.begin(), keys.end()).size() != keys.size()) {
    return std::unexpected("duplicate asset key");
  }
  if (keys.size() >= std::numeric_limits<uint16_t>::max()) return std::unexpected("too many assets");
  // Four slots per key make a collision-free seed quick to find; each failed
  // round of seeds doubles the table.
  size_t size = 4;
  while (size < keys.size() * 4) size *= 2;
  for (;; size *= 2) {
    std::vector<uint16_t> slots(size);
    for (uint64_t seed = 0; seed < 100000; ++seed) {
      std::fill(slots.begin(), slots.end(), uint16_t{0});
      bool clash = false;
      for (size_t i = 0; i < keys.size() && !clash; ++i) {
        uint16_t& slot = slots[asset_key_hash({keys[i]}, seed) & (size - 1)];
        clash = slot != 0;
        slot = static_cast<uint16_t>(i + 1);
      }
      if (!clash) return AssetSlots{.seed = seed, .slots = std::move(slots)};
    }
  }
}

std::expected<Bytes, std::string> brotli_compress(std::span<const uint8_t> plain, int quality) {
  Bytes out(BrotliEncoderMaxCompressedSize(plain.size()));
  if (out.empty()) return std::unexpected("input too large to compress");
  size_t size = out.size();
  if (!BrotliEncoderCompress(std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY), BROTLI_DEFAULT_WINDOW,
                             BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size, out.data())) {
    return std::unexpected("compression failed");
  }
  out.resize(size);
  return out;
}

std::expected<Bytes, std::string> brotli_decompress(std::span<const uint8_t> stream, size_t plain_size) {
  // The size is known, so the answer is allocated once; a stream that yields
  // more or less than that is refused rather than cut or padded.
  Bytes out(plain_size);
  uint8_t nothing = 0;  // the decoder wants a buffer even for an empty file
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &decoded, out.empty() ? &nothing : out.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != plain_size) {
    return std::unexpected("asset stream does not decompress to its size");
  }
  return out;
}

std::string script_hash_source(std::span<const uint8_t> plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(plain.data(), plain.size(), digest);
  unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(base64), size_t(n)));
}

std::expected<BuiltAssetTable, std::string> BuiltAssetTable::build(std::vector<std::pair<std::string, Bytes>> files,
                                                                   int quality) {
  BuiltAssetTable built;
  for (auto& [key, plain] : files) {
    if (!key.starts_with('/')) return std::unexpected(fmt::format("asset key {} does not begin with /", key));
    auto stream = brotli_compress(plain, quality);
    if (!stream) return std::unexpected(fmt::format("{}: {}", key, stream.error()));
    built.keys_.push_back(std::move(key));
    built.streams_.push_back(std::move(*stream));
    built.entries_.push_back(WebAsset{.plain_size = plain.size()});
  }
  auto slots = make_asset_slots(built.keys_);
  if (!slots) return std::unexpected(slots.error());
  built.slots_ = std::move(*slots);
  for (size_t i = 0; i < built.entries_.size(); ++i) {
    built.entries_[i].key = built.keys_[i];
    built.entries_[i].data = built.streams_[i];
  }
  return built;
}

}  // namespace ov::webview
