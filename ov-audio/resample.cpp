#include "ov-audio/resample.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace ov::audio {
namespace {
constexpr double kOutputRate = 16000.0;
constexpr double kPi = 3.141592653589793;
constexpr double kCutoffPi = 3.015928947446201;  // 0.96 × π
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

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  buffer_.insert(buffer_.end(), input.begin(), input.end());
  const double n = static_cast<double>(buffer_.size());
  const double hw = static_cast<double>(half_width_);
  const std::size_t taps = 2 * half_width_;

  while (position_ + hw < n) {
    const double whole = std::floor(position_);
    const double f = whole - position_;
    const double* x = buffer_.data() + static_cast<std::size_t>(whole) + 1 - half_width_;
    // Partial sums keep the adds independent (eight for cached weights, four
    // where each weight is computed); the order is fixed, so the result is
    // deterministic.
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t t = 0;
    if (const double* w = cached_weights(f)) {
      double s4 = 0, s5 = 0, s6 = 0, s7 = 0;
      for (; t + 8 <= taps; t += 8) {
        s0 += w[t] * x[t];
        s1 += w[t + 1] * x[t + 1];
        s2 += w[t + 2] * x[t + 2];
        s3 += w[t + 3] * x[t + 3];
        s4 += w[t + 4] * x[t + 4];
        s5 += w[t + 5] * x[t + 5];
        s6 += w[t + 6] * x[t + 6];
        s7 += w[t + 7] * x[t + 7];
      }
      for (; t < taps; ++t) s0 += w[t] * x[t];
      s0 += s4;
      s1 += s5;
      s2 += s6;
      s3 += s7;
    } else {
      for (; t + 4 <= taps; t += 4) {
        s0 += weight(f, t) * x[t];
        s1 += weight(f, t + 1) * x[t + 1];
        s2 += weight(f, t + 2) * x[t + 2];
        s3 += weight(f, t + 3) * x[t + 3];
      }
      for (; t < taps; ++t) s0 += weight(f, t) * x[t];
    }
    out.push_back(static_cast<float>((s0 + s1) + (s2 + s3)));
    position_ += step_;
  }

  const double whole = std::floor(position_);
  if (whole > hw) {
    const auto consumed = static_cast<std::size_t>(whole) - half_width_;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    position_ -= static_cast<double>(consumed);
  }
}

}  // namespace ov::audio
