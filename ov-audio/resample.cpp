#include "ov-audio/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#define OV_RESAMPLE_AVX2 1
#endif

namespace ov::audio {
namespace {
constexpr double kOutputRate = 16000.0;
constexpr double kPi = 3.141592653589793;
constexpr double kCutoffPi = 3.015928947446201;  // 0.96 × π

// N running sums, each over its own samples in tap order. The lanes are
// independent, so their adds overlap; each lane's result is exactly that of a
// plain loop over its taps.
template <std::size_t N>
void sum_lanes(const double* w, const double* const* x, std::size_t taps, double* sum) {
  double s[N] = {};
  const double* p[N];
  for (std::size_t l = 0; l < N; ++l) p[l] = x[l];
  for (std::size_t t = 0; t < taps; ++t) {
    const double wt = w[t];
#pragma GCC unroll 8
    for (std::size_t l = 0; l < N; ++l) s[l] += wt * p[l][t];
  }
  for (std::size_t l = 0; l < N; ++l) sum[l] = s[l];
}

template <std::size_t N>
void sum_lanes(const double* const* w, const double* const* x, std::size_t taps, double* sum) {
  double s[N] = {};
  const double* v[N];
  const double* p[N];
  for (std::size_t l = 0; l < N; ++l) {
    v[l] = w[l];
    p[l] = x[l];
  }
  for (std::size_t t = 0; t < taps; ++t) {
#pragma GCC unroll 8
    for (std::size_t l = 0; l < N; ++l) s[l] += v[l][t] * p[l][t];
  }
  for (std::size_t l = 0; l < N; ++l) sum[l] = s[l];
}

#if OV_RESAMPLE_AVX2
// 4 × N outputs at once. Per output and group of four taps: interpolate the
// four weights from the interval's table values and slopes (the whole part
// of each tap's table position is that of the interval), multiply by the
// samples, then
// transpose so that each output's running sum still adds its taps one by one
// in order (the result is that of the plain loop, bit for bit).
// One output's four taps of group g, weighted.
__attribute__((target("avx2"), always_inline)) inline __m256d weighted_taps(const double* row, const double* offset,
                                                                            const double* samples, __m256d k,
                                                                            __m256d scale) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d x = _mm256_mul_pd(scale, _mm256_andnot_pd(sign, _mm256_add_pd(_mm256_broadcast_sd(offset), k)));
  const __m256d frac = _mm256_sub_pd(x, _mm256_floor_pd(x));
  const __m256d w = _mm256_add_pd(_mm256_loadu_pd(row), _mm256_mul_pd(frac, _mm256_loadu_pd(row + 4)));
  return _mm256_mul_pd(w, _mm256_loadu_pd(samples));
}

// Adds four outputs' weighted taps (one vector per output) to their running
// sums (one lane per output), tap by tap.
__attribute__((target("avx2"), always_inline)) inline __m256d add_in_order(__m256d acc, __m256d p0, __m256d p1,
                                                                           __m256d p2, __m256d p3) {
  const __m256d t0 = _mm256_unpacklo_pd(p0, p1);
  const __m256d t1 = _mm256_unpackhi_pd(p0, p1);
  const __m256d t2 = _mm256_unpacklo_pd(p2, p3);
  const __m256d t3 = _mm256_unpackhi_pd(p2, p3);
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x20));
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x31));
  return _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// The last `taps` (1 to 3) of four outputs' weighted taps, added in order.
__attribute__((target("avx2"), always_inline)) inline __m256d add_first(__m256d acc, __m256d p0, __m256d p1, __m256d p2,
                                                                        __m256d p3, std::size_t taps) {
  const __m256d t0 = _mm256_unpacklo_pd(p0, p1);
  const __m256d t1 = _mm256_unpackhi_pd(p0, p1);
  const __m256d t2 = _mm256_unpacklo_pd(p2, p3);
  const __m256d t3 = _mm256_unpackhi_pd(p2, p3);
  acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x20));
  if (taps > 1) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t1, t3, 0x20));
  if (taps > 2) acc = _mm256_add_pd(acc, _mm256_permute2f128_pd(t0, t2, 0x31));
  return acc;
}

// One output's last taps of group g: like weighted_taps, but the samples past
// the kernel's end are not read.
__attribute__((target("avx2"), always_inline)) inline __m256d weighted_tail(const double* row, const double* offset,
                                                                            const double* samples, __m256d k,
                                                                            __m256d scale, __m256i mask) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d x = _mm256_mul_pd(scale, _mm256_andnot_pd(sign, _mm256_add_pd(_mm256_broadcast_sd(offset), k)));
  const __m256d frac = _mm256_sub_pd(x, _mm256_floor_pd(x));
  const __m256d w = _mm256_add_pd(_mm256_loadu_pd(row), _mm256_mul_pd(frac, _mm256_loadu_pd(row + 4)));
  return _mm256_mul_pd(w, _mm256_maskload_pd(samples, mask));
}

// `groups` whole groups of four taps, then `tail` (0 to 3) taps more.
template <std::size_t N>
__attribute__((target("avx2"))) void sum_anchored_avx2(const double* const* rows, const double* offsets,
                                                       const double* const* samples, const double* tap_offsets,
                                                       std::size_t groups, std::size_t tail, double scale,
                                                       double* sums) {
  const __m256d sc = _mm256_set1_pd(scale);
  const double* a[4 * N];
  const double* x[4 * N];
  for (std::size_t l = 0; l < 4 * N; ++l) {
    a[l] = rows[l];
    x[l] = samples[l];
  }
  __m256d acc0 = _mm256_setzero_pd();
  __m256d acc1 = _mm256_setzero_pd();
  for (std::size_t g = 0; g < groups; ++g) {
    const __m256d k = _mm256_loadu_pd(tap_offsets + 4 * g);
    const std::size_t r = 8 * g;
    const std::size_t t = 4 * g;
    acc0 = add_in_order(acc0, weighted_taps(a[0] + r, offsets + 0, x[0] + t, k, sc),
                        weighted_taps(a[1] + r, offsets + 1, x[1] + t, k, sc),
                        weighted_taps(a[2] + r, offsets + 2, x[2] + t, k, sc),
                        weighted_taps(a[3] + r, offsets + 3, x[3] + t, k, sc));
    if constexpr (N == 2) {
      acc1 = add_in_order(acc1, weighted_taps(a[4] + r, offsets + 4, x[4] + t, k, sc),
                          weighted_taps(a[5] + r, offsets + 5, x[5] + t, k, sc),
                          weighted_taps(a[6] + r, offsets + 6, x[6] + t, k, sc),
                          weighted_taps(a[7] + r, offsets + 7, x[7] + t, k, sc));
    }
  }
  if (tail > 0) {
    const __m256i mask =
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(tail)), _mm256_set_epi64x(3, 2, 1, 0));
    const __m256d k = _mm256_loadu_pd(tap_offsets + 4 * groups);
    const std::size_t r = 8 * groups;
    const std::size_t t = 4 * groups;
    acc0 = add_first(acc0, weighted_tail(a[0] + r, offsets + 0, x[0] + t, k, sc, mask),
                     weighted_tail(a[1] + r, offsets + 1, x[1] + t, k, sc, mask),
                     weighted_tail(a[2] + r, offsets + 2, x[2] + t, k, sc, mask),
                     weighted_tail(a[3] + r, offsets + 3, x[3] + t, k, sc, mask), tail);
    if constexpr (N == 2) {
      acc1 = add_first(acc1, weighted_tail(a[4] + r, offsets + 4, x[4] + t, k, sc, mask),
                       weighted_tail(a[5] + r, offsets + 5, x[5] + t, k, sc, mask),
                       weighted_tail(a[6] + r, offsets + 6, x[6] + t, k, sc, mask),
                       weighted_tail(a[7] + r, offsets + 7, x[7] + t, k, sc, mask), tail);
    }
  }
  _mm256_storeu_pd(sums, acc0);
  if constexpr (N == 2) _mm256_storeu_pd(sums + 4, acc1);
}

// GCC 12's headers leave the unused source of some 512-bit shuffles
// undefined on purpose and then warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The same with eight taps per instruction, for eight outputs at once (`count`
// of them are real; the others repeat the first and are dropped). The rows
// hold groups of eight taps: values, then slopes.
// Taps wholly on one side of the output need no absolute value: on the left
// |f + k| is (−f) + |k| exactly, and on the right f + k is positive.
template <bool Absolute>
__attribute__((target("avx512f"), always_inline)) inline __m512d weighted_taps8(const double* row, __m512d offset,
                                                                                const double* samples, __m512d k,
                                                                                __m512d scale, __mmask8 mask) {
  const __m512d sum = _mm512_add_pd(offset, k);
  const __m512d x = _mm512_mul_pd(scale, Absolute ? _mm512_abs_pd(sum) : sum);
  const __m512d frac = _mm512_sub_pd(x, _mm512_roundscale_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
  const __m512d w = _mm512_add_pd(_mm512_loadu_pd(row), _mm512_mul_pd(frac, _mm512_loadu_pd(row + 8)));
  return _mm512_mul_pd(w, _mm512_maskz_loadu_pd(mask, samples));
}

// Adds the first `taps` of eight outputs' weighted taps (one vector per
// output) to their running sums (one lane per output), tap by tap: an 8 × 8
// transpose, then one add per tap.
__attribute__((target("avx512f"), always_inline)) inline __m512d add_in_order8(__m512d acc, const __m512d* p,
                                                                               std::size_t taps) {
  // Pairs of outputs at even and odd taps.
  const __m512d e01 = _mm512_unpacklo_pd(p[0], p[1]);
  const __m512d o01 = _mm512_unpackhi_pd(p[0], p[1]);
  const __m512d e23 = _mm512_unpacklo_pd(p[2], p[3]);
  const __m512d o23 = _mm512_unpackhi_pd(p[2], p[3]);
  const __m512d e45 = _mm512_unpacklo_pd(p[4], p[5]);
  const __m512d o45 = _mm512_unpackhi_pd(p[4], p[5]);
  const __m512d e67 = _mm512_unpacklo_pd(p[6], p[7]);
  const __m512d o67 = _mm512_unpackhi_pd(p[6], p[7]);
  // Four outputs at taps (0, 4), (2, 6), (1, 5), (3, 7).
  const __m512i first = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0);
  const __m512i second = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
  const __m512d a04 = _mm512_permutex2var_pd(e01, first, e23);
  const __m512d a26 = _mm512_permutex2var_pd(e01, second, e23);
  const __m512d a15 = _mm512_permutex2var_pd(o01, first, o23);
  const __m512d a37 = _mm512_permutex2var_pd(o01, second, o23);
  const __m512d b04 = _mm512_permutex2var_pd(e45, first, e67);
  const __m512d b26 = _mm512_permutex2var_pd(e45, second, e67);
  const __m512d b15 = _mm512_permutex2var_pd(o45, first, o67);
  const __m512d b37 = _mm512_permutex2var_pd(o45, second, o67);
  // All eight outputs at one tap.
  const __m512d tap[8] = {
      _mm512_shuffle_f64x2(a04, b04, 0x44), _mm512_shuffle_f64x2(a15, b15, 0x44), _mm512_shuffle_f64x2(a26, b26, 0x44),
      _mm512_shuffle_f64x2(a37, b37, 0x44), _mm512_shuffle_f64x2(a04, b04, 0xEE), _mm512_shuffle_f64x2(a15, b15, 0xEE),
      _mm512_shuffle_f64x2(a26, b26, 0xEE), _mm512_shuffle_f64x2(a37, b37, 0xEE),
  };
#pragma GCC unroll 8
  for (std::size_t t = 0; t < taps; ++t) acc = _mm512_add_pd(acc, tap[t]);
  return acc;
}

__attribute__((target("avx512f"))) void sum_anchored_avx512(const double* const* rows, const double* offsets,
                                                            const double* const* samples, std::size_t count,
                                                            const double* distances, std::size_t left_groups,
                                                            std::size_t right_from, std::size_t groups,
                                                            std::size_t tail, double scale, double* sums) {
  const __m512d sc = _mm512_set1_pd(scale);
  const double* a[8];
  const double* x[8];
  __m512d f[8];
  __m512d neg[8];
  for (std::size_t l = 0; l < 8; ++l) {
    const std::size_t from = l < count ? l : 0;
    a[l] = rows[from];
    x[l] = samples[from];
    f[l] = _mm512_set1_pd(offsets[from]);
    neg[l] = _mm512_set1_pd(-offsets[from]);
  }
  __m512d acc = _mm512_setzero_pd();
  __m512d p[8];
  std::size_t g = 0;
  for (; g < left_groups; ++g) {
    const __m512d k = _mm512_loadu_pd(distances + 8 * g);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < 8; ++l) p[l] = weighted_taps8<false>(a[l] + 16 * g, neg[l], x[l] + 8 * g, k, sc, 0xFF);
    acc = add_in_order8(acc, p, 8);
  }
  for (; g < right_from && g < groups; ++g) {
    const __m512d k = _mm512_loadu_pd(distances + 8 * g);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < 8; ++l) p[l] = weighted_taps8<true>(a[l] + 16 * g, f[l], x[l] + 8 * g, k, sc, 0xFF);
    acc = add_in_order8(acc, p, 8);
  }
  for (; g < groups; ++g) {
    const __m512d k = _mm512_loadu_pd(distances + 8 * g);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < 8; ++l) p[l] = weighted_taps8<false>(a[l] + 16 * g, f[l], x[l] + 8 * g, k, sc, 0xFF);
    acc = add_in_order8(acc, p, 8);
  }
  if (tail > 0) {
    const auto mask = static_cast<__mmask8>((1u << tail) - 1);
    const __m512d k = _mm512_loadu_pd(distances + 8 * groups);
#pragma GCC unroll 8
    for (std::size_t l = 0; l < 8; ++l)
      p[l] = weighted_taps8<true>(a[l] + 16 * groups, f[l], x[l] + 8 * groups, k, sc, mask);
    acc = add_in_order8(acc, p, tail);
  }
  double all[8];
  _mm512_storeu_pd(all, acc);
  for (std::size_t l = 0; l < count; ++l) sums[l] = all[l];
}

#pragma GCC diagnostic pop

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
bool has_avx512() { return __builtin_cpu_supports("avx512f"); }
#endif
}  // namespace

// Anchor intervals in terms of g = −f, which lies in [0, 1).
struct Resampler::Anchors {
  std::vector<double> breaks;                   // sorted; interval i is [breaks[i − 1], breaks[i])
  std::vector<std::uint32_t> grid;              // first interval that can hold g in each grid cell
  std::vector<std::unique_ptr<double[]>> rows;  // per interval, made on first use
  std::size_t rows_made = 0;
  std::vector<double> tap_offsets;  // k = t + 1 − half_width, padded to whole groups
  // For the eight-tap kernel: |k| in the groups wholly left of the output
  // (the first `left_groups`), k from there on.
  std::vector<double> distances;
  std::size_t left_groups = 0;
  std::size_t right_from = 0;  // the first group wholly right of the output
  std::size_t width = 4;       // taps per instruction: 4, or 8 where the processor has the wider vectors
  std::size_t groups = 0;      // whole groups of `width` taps
  std::size_t tail = 0;        // taps after them; their row entries are padded with zeros
  // The interval each output's offset lay in the last time round, when the
  // offsets repeat (nearly) every `period` outputs: an offset inside it, away
  // from its ends, takes its row without a search.
  struct Slot {
    double from = 1.0;  // the interval's ends, each moved in by the margin
    double to = 0.0;
    const double* row = nullptr;
  };
  std::vector<Slot> slots;
  std::size_t slot = 0;  // the next output's
  static constexpr std::size_t kGridCells = 4096;
  static constexpr double kMargin = 1e-9;
  // Each row holds 24 bytes per tap; beyond this many rows (at 44.1 kHz about
  // 160 are in use at a time) outputs are summed the plain way.
  static constexpr std::size_t kMaxRows = 512;
  static constexpr std::size_t kMaxSlots = 4096;
};

Resampler::Resampler(std::uint32_t rate, Vectors vectors) {
  step_ = static_cast<double>(rate) / kOutputRate;
  const double u = std::max(step_, 1.0);
  half_width_ = static_cast<std::size_t>(std::ceil(24.0 * u));
  const double cutoff = 0.96 / u;

  table_[0] = cutoff;
  for (std::size_t i = 1; i < kTableSize; ++i) {
    const double t = static_cast<double>(i) / 32.0;
    table_[i] = cutoff * (std::sin(kCutoffPi * t) / (kCutoffPi * t)) * 0.5 * (1.0 + std::cos(kPi * t / 24.0));
  }

  scale_ = 32.0 / u;
  position_ = static_cast<double>(half_width_);
  buffer_.assign(half_width_, 0.0);
  scratch_.assign(kLanes * 2 * half_width_, 0.0);

  // Largest index a tap can reach: scale × half_width plus one for the offset.
  const auto reach = static_cast<std::size_t>(scale_ * static_cast<double>(half_width_ + 1)) + 2;
  base_.assign(std::max(reach, kTableSize), 0.0);
  slope_.assign(base_.size(), 0.0);
  for (std::size_t j = 0; j + 1 < kTableSize; ++j) {
    base_[j] = table_[j];
    slope_[j] = table_[j + 1] - table_[j];
  }

#if OV_RESAMPLE_AVX2
  if (vectors != Vectors::None && has_avx2()) {
    anchors_ = std::make_unique<Anchors>();
    Anchors& a = *anchors_;
    a.width = vectors == Vectors::Widest && has_avx512() ? 8 : 4;
    a.groups = 2 * half_width_ / a.width;
    a.tail = 2 * half_width_ % a.width;
    for (std::size_t t = 0; t < a.width * (a.groups + (a.tail > 0 ? 1 : 0)); ++t) {
      const double k = static_cast<double>(t) + 1.0 - static_cast<double>(half_width_);
      a.tap_offsets.push_back(k);
      if (t >= 2 * half_width_) continue;
      // |f + k| runs over [|k|, |k| + 1) for k <= 0 and (k − 1, k] for k >= 1
      // while g = −f runs over [0, 1); the entry changes where scale × |f + k|
      // is a whole number.
      const double from = k <= 0 ? -k : k - 1;
      for (double n = std::floor(scale_ * from); n <= std::ceil(scale_ * (from + 1)); n += 1.0) {
        const double g = k <= 0 ? n / scale_ + k : k - n / scale_;
        if (g > 0 && g < 1) a.breaks.push_back(g);
      }
    }
    std::sort(a.breaks.begin(), a.breaks.end());
    a.breaks.erase(std::unique(a.breaks.begin(), a.breaks.end()), a.breaks.end());
    a.grid.resize(Anchors::kGridCells);
    for (std::size_t c = 0; c < a.grid.size(); ++c) {
      const double g = static_cast<double>(c) / static_cast<double>(Anchors::kGridCells);
      a.grid[c] = static_cast<std::uint32_t>(std::upper_bound(a.breaks.begin(), a.breaks.end(), g) - a.breaks.begin());
    }
    a.rows.resize(a.breaks.size() + 1);
    // Taps 0 .. half_width − 1 lie left of the output (k <= 0).
    a.left_groups = half_width_ / a.width;
    a.right_from = (half_width_ + a.width - 1) / a.width;
    a.distances = a.tap_offsets;
    for (std::size_t t = 0; t < a.left_groups * a.width; ++t) a.distances[t] = -a.distances[t];
    // Output n's offset is that of n × rate / 16000 plus the position's
    // rounding drift, so outputs `period` apart have nearly the same offset.
    const std::uint32_t period = 16000 / std::gcd(rate, 16000u);
    a.slots.resize(period <= Anchors::kMaxSlots ? period : 1);
  }
#endif
  // A step with few binary fractional digits keeps the position exact, so its
  // offsets repeat and their weights are worth keeping; any other step drifts
  // and an offset practically never comes back.
  repeating_ = std::ldexp(step_, 10) == std::floor(std::ldexp(step_, 10));
}

Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

// Tap `tap` (0 .. 2 × half_width − 1) of an output at offset f (in (−1, 0])
// from its input sample: the kernel table interpolated linearly, 0 from the
// table's last entry on.
inline double Resampler::weight(double f, std::size_t tap) const {
  const double k = static_cast<double>(tap) + 1.0 - static_cast<double>(half_width_);
  const double x = scale_ * std::fabs(f + k);
  const auto j = static_cast<std::size_t>(x);
  return base_[j] + (x - static_cast<double>(j)) * slope_[j];
}

std::vector<double> Resampler::tap_weights(double offset) const {
  std::vector<double> w(2 * half_width_);
  for (std::size_t t = 0; t < w.size(); ++t) w[t] = weight(offset, t);
  return w;
}

const double* Resampler::cached_weights(double f) {
  const auto bits = std::bit_cast<std::uint64_t>(f);
  for (const Phase& p : phases_) {
    if (p.offset_bits == bits) return p.weights.data();
  }
  if (phases_.size() == kMaxPhases) return nullptr;
  return phases_.emplace_back(Phase{bits, tap_weights(f)}).weights.data();
}

const double* Resampler::scratch_weights(double f, std::size_t lane) {
  double* w = scratch_.data() + lane * 2 * half_width_;
  for (std::size_t t = 0; t < 2 * half_width_; ++t) w[t] = weight(f, t);
  return w;
}

inline const double* Resampler::anchors(double f) {
  Anchors& a = *anchors_;
  const double g = -f;
  const std::size_t slot = a.slot;
  a.slot = a.slot + 1 == a.slots.size() ? 0 : a.slot + 1;
  if (g >= a.slots[slot].from && g <= a.slots[slot].to) return a.slots[slot].row;
  return search_anchors(g, slot);
}

const double* Resampler::search_anchors(double g, std::size_t slot) {
  Anchors& a = *anchors_;
  auto cell = static_cast<std::size_t>(g * static_cast<double>(Anchors::kGridCells));
  std::size_t i = a.grid[std::min(cell, Anchors::kGridCells - 1)];
  while (i < a.breaks.size() && a.breaks[i] <= g) ++i;
  const double lo = i == 0 ? 0.0 : a.breaks[i - 1];
  const double hi = i == a.breaks.size() ? 1.0 : a.breaks[i];
  // Away from the interval's ends by far more than the rounding of f + k and
  // of the product with scale (about 1e-12 in x), every tap's exact position
  // has the whole part of the anchor; nearer, the output is summed plainly.
  if (g - lo < Anchors::kMargin || hi - g < Anchors::kMargin) return nullptr;
  if (!a.rows[i]) {
    if (a.rows_made == Anchors::kMaxRows) return nullptr;
    ++a.rows_made;
    // Any offset inside the interval reads the same entries; take its middle.
    const double mid = -(lo + hi) / 2;
    a.rows[i] = std::make_unique<double[]>(a.tap_offsets.size() * 2);  // zeros past the last tap
    double* row = a.rows[i].get();
    for (std::size_t t = 0; t < 2 * half_width_; ++t) {
      const auto j = static_cast<std::size_t>(scale_ * std::fabs(mid + a.tap_offsets[t]));
      const std::size_t w = a.width;
      double* group = row + 2 * w * (t / w) + t % w;
      group[0] = base_[j];
      group[w] = slope_[j];
    }
  }
  a.slots[slot] = {lo + Anchors::kMargin, hi - Anchors::kMargin, a.rows[i].get()};
  return a.rows[i].get();
}

template <std::size_t N>
void Resampler::sum_anchored(const double* const* rows, const double* offsets, const double* const* samples,
                             double* sums) const {
#if OV_RESAMPLE_AVX2
  const Anchors& a = *anchors_;
  if (a.width == 8) {
    sum_anchored_avx512(rows, offsets, samples, 4 * N, a.distances.data(), a.left_groups, a.right_from, a.groups,
                        a.tail, scale_, sums);
  } else {
    sum_anchored_avx2<N>(rows, offsets, samples, a.tap_offsets.data(), a.groups, a.tail, scale_, sums);
  }
#else
  (void)rows;
  (void)offsets;
  (void)samples;
  (void)sums;
#endif
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  const std::size_t kept = buffer_.size();
  buffer_.resize(kept + input.size());
  double* widened = buffer_.data() + kept;
  for (std::size_t i = 0; i < input.size(); ++i) widened[i] = input[i];
  const double n = static_cast<double>(buffer_.size());
  const double hw = static_cast<double>(half_width_);
  const std::size_t taps = 2 * half_width_;

  while (position_ + hw < n) {
    // Up to kLanes outputs at once. Each lane keeps its own running sum in tap
    // order, exactly as one output at a time would; the lanes only keep the
    // adds of different outputs from waiting on each other.
    double f[kLanes];
    const double* w[kLanes];
    const double* rows[kLanes];
    const double* x[kLanes];
    std::size_t lanes = 0;
    while (lanes < kLanes && position_ + hw < n) {
      const double whole = std::floor(position_);
      f[lanes] = whole - position_;
      w[lanes] = repeating_ ? cached_weights(f[lanes]) : nullptr;
      rows[lanes] = !w[lanes] && anchors_ ? anchors(f[lanes]) : nullptr;
      x[lanes] = buffer_.data() + static_cast<std::size_t>(whole) + 1 - half_width_;
      position_ += step_;
      ++lanes;
    }
    const auto anchored = [&](std::size_t from, std::size_t count) {
      return std::all_of(rows + from, rows + from + count, [](const double* p) { return p != nullptr; });
    };
    double sum[kLanes] = {};
    std::size_t l = 0;
    if (lanes == kLanes && w[0] && std::all_of(w + 1, w + kLanes, [&](const double* p) { return p == w[0]; })) {
      // One phase for all (every rate that is a whole multiple of 16 kHz).
      sum_lanes<kLanes>(w[0], x, taps, sum);
      l = kLanes;
    } else if (lanes == kLanes && anchored(0, kLanes)) {
      sum_anchored<2>(rows, f, x, sum);
      l = kLanes;
    }
    for (; l + 4 <= lanes; l += 4) {
      if (anchored(l, 4)) {
        sum_anchored<1>(rows + l, f + l, x + l, sum + l);
        continue;
      }
      for (std::size_t i = l; i < l + 4; ++i)
        if (!w[i]) w[i] = scratch_weights(f[i], i);
      const double* const v[4] = {w[l], w[l + 1], w[l + 2], w[l + 3]};
      sum_lanes<4>(v, x + l, taps, sum + l);
    }
    for (; l < lanes; ++l) {
      if (!w[l]) w[l] = scratch_weights(f[l], l);
      for (std::size_t t = 0; t < taps; ++t) sum[l] += w[l][t] * x[l][t];
    }
    for (std::size_t k = 0; k < lanes; ++k) out.push_back(static_cast<float>(sum[k]));
  }

  const double whole = std::floor(position_);
  if (whole > hw) {
    const auto consumed = static_cast<std::size_t>(whole) - half_width_;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    position_ -= static_cast<double>(consumed);
  }
}

}  // namespace ov::audio
