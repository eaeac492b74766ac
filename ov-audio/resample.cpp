#include "ov-audio/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>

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
}  // namespace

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
}

// Tap `tap` (0 .. 2 × half_width − 1) of an output at offset f (in (−1, 0])
// from its input sample: the kernel table interpolated linearly, 0 from the
// table's last entry on.
inline double Resampler::weight(double f, std::size_t tap) const {
  const double k = static_cast<double>(tap) + 1.0 - static_cast<double>(half_width_);
  const double x = scale_ * std::fabs(f + k);
  const auto j = static_cast<std::size_t>(x);
  return base_[j] + (x - static_cast<double>(j)) * slope_[j];
}

const double* Resampler::cached_weights(double f) {
  const auto bits = std::bit_cast<std::uint64_t>(f);
  for (const Phase& p : phases_) {
    if (p.offset_bits == bits) return p.weights.data();
  }
  if (phases_.size() == kMaxPhases) return nullptr;
  std::vector<double> w(2 * half_width_);
  for (std::size_t t = 0; t < w.size(); ++t) w[t] = weight(f, t);
  return phases_.emplace_back(Phase{bits, std::move(w)}).weights.data();
}

const double* Resampler::weights(double f, std::size_t lane) {
  if (const double* cached = cached_weights(f)) return cached;
  double* w = scratch_.data() + lane * 2 * half_width_;
  for (std::size_t t = 0; t < 2 * half_width_; ++t) w[t] = weight(f, t);
  return w;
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
    const double* w[kLanes];
    const double* x[kLanes];
    std::size_t lanes = 0;
    while (lanes < kLanes && position_ + hw < n) {
      const double whole = std::floor(position_);
      w[lanes] = weights(whole - position_, lanes);
      x[lanes] = buffer_.data() + static_cast<std::size_t>(whole) + 1 - half_width_;
      position_ += step_;
      ++lanes;
    }
    double sum[kLanes] = {};
    std::size_t l = 0;
    if (lanes == kLanes && std::all_of(w + 1, w + kLanes, [&](const double* p) { return p == w[0]; })) {
      // One phase for all (every rate that is a whole multiple of 16 kHz).
      sum_lanes<kLanes>(w[0], x, taps, sum);
      l = kLanes;
    }
    for (; l + 4 <= lanes; l += 4) {
      const double* const v[4] = {w[l], w[l + 1], w[l + 2], w[l + 3]};
      sum_lanes<4>(v, x + l, taps, sum + l);
    }
    for (; l < lanes; ++l) {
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
