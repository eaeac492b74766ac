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
// four weights from the interval's anchors, multiply by the samples, then
// transpose so that each output's running sum still adds its taps one by one
// in order (the result is that of the plain loop, bit for bit).
// One output's four taps of group g, weighted.
__attribute__((target("avx2"), always_inline)) inline __m256d weighted_taps(const double* anchors, const double* offset,
                                                                            const double* samples, __m256d k,
                                                                            __m256d scale) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d x = _mm256_mul_pd(scale, _mm256_andnot_pd(sign, _mm256_add_pd(_mm256_broadcast_sd(offset), k)));
  const __m256d frac = _mm256_sub_pd(x, _mm256_loadu_pd(anchors));
  const __m256d w = _mm256_add_pd(_mm256_loadu_pd(anchors + 4), _mm256_mul_pd(frac, _mm256_loadu_pd(anchors + 8)));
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
__attribute__((target("avx2"), always_inline)) inline __m256d weighted_tail(const double* anchors, const double* offset,
                                                                            const double* samples, __m256d k,
                                                                            __m256d scale, __m256i mask) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d x = _mm256_mul_pd(scale, _mm256_andnot_pd(sign, _mm256_add_pd(_mm256_broadcast_sd(offset), k)));
  const __m256d frac = _mm256_sub_pd(x, _mm256_loadu_pd(anchors));
  const __m256d w = _mm256_add_pd(_mm256_loadu_pd(anchors + 4), _mm256_mul_pd(frac, _mm256_loadu_pd(anchors + 8)));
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
    const std::size_t r = 12 * g;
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
    const std::size_t r = 12 * groups;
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

bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#endif
}  // namespace

// Anchor intervals in terms of g = −f, which lies in [0, 1).
struct Resampler::Anchors {
  std::vector<double> breaks;                   // sorted; interval i is [breaks[i − 1], breaks[i])
  std::vector<std::uint32_t> grid;              // first interval that can hold g in each grid cell
  std::vector<std::unique_ptr<double[]>> rows;  // per interval, made on first use
  std::size_t rows_made = 0;
  std::vector<double> tap_offsets;  // k = t + 1 − half_width, padded to whole groups
  std::size_t groups = 0;           // whole groups of four taps
  std::size_t tail = 0;             // taps after them (0 to 3); their row entries are padded with zeros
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

Resampler::Resampler(std::uint32_t rate) {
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
  if (has_avx2()) {
    anchors_ = std::make_unique<Anchors>();
    Anchors& a = *anchors_;
    a.groups = 2 * half_width_ / 4;
    a.tail = 2 * half_width_ % 4;
    for (std::size_t t = 0; t < 4 * (a.groups + (a.tail > 0 ? 1 : 0)); ++t) {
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

const double* Resampler::anchors(double f) {
  Anchors& a = *anchors_;
  const double g = -f;
  Anchors::Slot& slot = a.slots[a.slot];
  a.slot = a.slot + 1 == a.slots.size() ? 0 : a.slot + 1;
  if (g >= slot.from && g <= slot.to) return slot.row;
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
    a.rows[i] = std::make_unique<double[]>(a.tap_offsets.size() * 3);  // zeros past the last tap
    double* row = a.rows[i].get();
    for (std::size_t t = 0; t < 2 * half_width_; ++t) {
      const auto j = static_cast<std::size_t>(scale_ * std::fabs(mid + a.tap_offsets[t]));
      double* group = row + 12 * (t / 4) + t % 4;
      group[0] = static_cast<double>(j);
      group[4] = base_[j];
      group[8] = slope_[j];
    }
  }
  slot = {lo + Anchors::kMargin, hi - Anchors::kMargin, a.rows[i].get()};
  return slot.row;
}

template <std::size_t N>
void Resampler::sum_anchored(const double* const* rows, const double* offsets, const double* const* samples,
                             double* sums) const {
#if OV_RESAMPLE_AVX2
  const Anchors& a = *anchors_;
  sum_anchored_avx2<N>(rows, offsets, samples, a.tap_offsets.data(), a.groups, a.tail, scale_, sums);
#else
  (void)rows;
  (void)offsets;
  (void)samples;
  (void)sums;
#endif
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  buffer_.insert(buffer_.end(), input.begin(), input.end());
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
