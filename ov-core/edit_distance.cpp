#include "ov-core/edit_distance.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ov::core::dictionary {

// Levenshtein distance when it is at most `limit` (0 to 2 here). A shared
// start or end does not change the distance, and at the first difference an
// optimal alignment substitutes, deletes or inserts, so the search tries those
// three with one edit less: at most 3^limit short comparisons, no table.
namespace {

// The distance of a[0, la) and b[0, lb) when it is at most `limit`, else
// limit + 1.
size_t distance_within(const char* a, size_t la, const char* b, size_t lb, size_t limit) {
  size_t i = 0;
  while (i < la && i < lb && a[i] == b[i]) ++i;
  a += i;
  b += i;
  la -= i;
  lb -= i;
  while (la > 0 && lb > 0 && a[la - 1] == b[lb - 1]) {
    --la;
    --lb;
  }
  if ((la > lb ? la - lb : lb - la) > limit) return limit + 1;
  if (la == 0 || lb == 0) return std::max(la, lb);
  if (limit == 0) return 1;
  size_t best = distance_within(a + 1, la - 1, b + 1, lb - 1, limit - 1) + 1;
  if (best > 1) best = std::min(best, distance_within(a + 1, la - 1, b, lb, std::min(limit, best - 1) - 1) + 1);
  if (best > 1) best = std::min(best, distance_within(a, la, b + 1, lb - 1, std::min(limit, best - 1) - 1) + 1);
  return best;
}

}  // namespace

std::optional<size_t> bounded_distance(std::string_view a, std::string_view b, size_t limit) {
  const size_t d = distance_within(a.data(), a.size(), b.data(), b.size(), limit);
  if (d > limit) return std::nullopt;
  return d;
}

namespace {

size_t pass_bit_tests_one_by_one(const uint64_t* characters, const uint64_t* bigrams, const uint8_t* edits, size_t from,
                                 size_t to, uint64_t window_characters, uint64_t window_bigrams, uint32_t* out,
                                 size_t room) {
  size_t kept = 0;
  for (size_t i = from; i < to && kept <= room; ++i) {
    if (far_by_bits(characters[i], bigrams[i], edits[i], window_characters, window_bigrams)) continue;
    if (kept < room) out[kept] = static_cast<uint32_t>(i);
    ++kept;
  }
  return kept;
}

}  // namespace

#if defined(__x86_64__)
// pass_bit_tests four items at a time, as far_by_bits does one; the arrays
// hold three items of padding past `to`.
__attribute__((target("avx2"), always_inline)) inline __m256i drop_lowest(__m256i x) {
  return _mm256_and_si256(x, _mm256_add_epi64(x, _mm256_set1_epi64x(-1)));
}

__attribute__((target("avx2"))) size_t pass_bit_tests_avx2(const uint64_t* characters, const uint64_t* bigrams,
                                                           const uint8_t* edits, size_t from, size_t to,
                                                           uint64_t window_characters, uint64_t window_bigrams,
                                                           uint32_t* out, size_t room) {
  const __m256i wc = _mm256_set1_epi64x(static_cast<long long>(window_characters));
  const __m256i wb = _mm256_set1_epi64x(static_cast<long long>(window_bigrams));
  const __m256i two = _mm256_set1_epi64x(2);
  size_t kept = 0;
  size_t i = from;
  for (; i < to && kept <= room; i += 4) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(characters + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bigrams + i));
    int32_t four_edits;
    std::memcpy(&four_edits, edits + i, 4);
    const __m256i two_edits = _mm256_cmpeq_epi64(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128(four_edits)), two);
    const __m256i missing1 = drop_lowest(_mm256_andnot_si256(c, wc));
    const __m256i extra1 = drop_lowest(_mm256_andnot_si256(wc, c));
    const __m256i bigrams2 = drop_lowest(drop_lowest(_mm256_andnot_si256(b, wb)));
    const __m256i bigrams4 = drop_lowest(drop_lowest(bigrams2));
    const __m256i far_one = _mm256_or_si256(_mm256_or_si256(missing1, extra1), bigrams2);
    const __m256i far_two = _mm256_or_si256(_mm256_or_si256(drop_lowest(missing1), drop_lowest(extra1)), bigrams4);
    const __m256i far = _mm256_blendv_epi8(far_one, far_two, two_edits);
    auto near =
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(far, _mm256_setzero_si256()))));
    if (to - i < 4) near &= (1u << (to - i)) - 1;  // the last block reaches into the padding
    for (; near != 0 && kept <= room; near &= near - 1) {
      if (kept < room) out[kept] = static_cast<uint32_t>(i + static_cast<size_t>(std::countr_zero(near)));
      ++kept;
    }
  }
  return kept;
}
#endif

size_t pass_bit_tests(const uint64_t* characters, const uint64_t* bigrams, const uint8_t* edits, size_t from, size_t to,
                      uint64_t window_characters, uint64_t window_bigrams, uint32_t* out, size_t room) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    return pass_bit_tests_avx2(characters, bigrams, edits, from, to, window_characters, window_bigrams, out, room);
#endif
  return pass_bit_tests_one_by_one(characters, bigrams, edits, from, to, window_characters, window_bigrams, out, room);
}

}  // namespace ov::core::dictionary
