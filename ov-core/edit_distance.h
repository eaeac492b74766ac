#pragma once
// Levenshtein distance bounded by a small limit, and the cheap tests that
// turn most pairs of short texts that are further apart away before any
// distance is computed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ov::core::dictionary {

// The Levenshtein distance of `a` and `b` (insertions, deletions and
// substitutions of single bytes, each costing 1) when it is at most `limit`
// (meant for limits of 0 to 2), else none.
std::optional<size_t> bounded_distance(std::string_view a, std::string_view b, size_t limit);

// The characters of a text as bits of a set (letters and digits have their
// own bits). Each edit brings in at most one character and takes away at
// most one, so two texts within d edits each have at most d bits the other
// lacks.
inline uint64_t character_bit(char c) { return uint64_t{1} << (static_cast<unsigned char>(c) & 63); }

// Bigrams of a text as bits of a 64-bit set. Each edit adds at most two
// bigrams, so a text within d edits of another has at most 2d bits the
// other lacks.
inline uint64_t bigram_bit(char a, char b) {
  const auto pair = static_cast<uint32_t>(static_cast<unsigned char>(a)) * 131u + static_cast<unsigned char>(b);
  return uint64_t{1} << ((pair * 2654435761u) >> 26);
}

// Both sets of `s` in one pass; read backwards, the characters are the same
// and each bigram is turned round.
struct TextBits {
  uint64_t characters = 0;
  uint64_t bigrams = 0;
};
inline TextBits text_bits(std::string_view s, bool backwards = false) {
  TextBits bits;
  for (size_t i = 0; i < s.size(); ++i) {
    bits.characters |= character_bit(s[i]);
    if (i > 0) bits.bigrams |= backwards ? bigram_bit(s[i], s[i - 1]) : bigram_bit(s[i - 1], s[i]);
  }
  return bits;
}

// Whether an item's character and bigram sets (`characters`, `bigrams`) are
// too far from a window's for `edits` (1 or 2) edits. A set has more than e
// bits exactly when it keeps a bit after its lowest e bits are cleared
// (x & (x − 1) clears one), so no population count is needed.
inline bool far_by_bits(uint64_t characters, uint64_t bigrams, int edits, uint64_t window_characters,
                        uint64_t window_bigrams) {
  const auto drop_lowest = [](uint64_t x) { return x & (x - 1); };
  uint64_t missing = drop_lowest(window_characters & ~characters);
  uint64_t extra = drop_lowest(characters & ~window_characters);
  uint64_t new_bigrams = drop_lowest(drop_lowest(window_bigrams & ~bigrams));
  if (edits > 1) {
    missing = drop_lowest(missing);
    extra = drop_lowest(extra);
    new_bigrams = drop_lowest(drop_lowest(new_bigrams));
  }
  return (missing | extra | new_bigrams) != 0;
}

// The items in [from, to) whose character and bigram sets (`characters`,
// `bigrams`) could be within their allowed edits (`edits`, 1 or 2) of the
// window's, in order, until more than `room` pass; returns how many passed
// (at most room + 1; the first `room` are written to `out`). The three
// arrays hold three items of padding past `to`.
size_t pass_bit_tests(const uint64_t* characters, const uint64_t* bigrams, const uint8_t* edits, size_t from, size_t to,
                      uint64_t window_characters, uint64_t window_bigrams, uint32_t* out, size_t room);

}  // namespace ov::core::dictionary
