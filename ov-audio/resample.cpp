#include "ov-audio/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#if defined(__x86_64__)
#include <immintrin.h>
#define OV_RESAMPLE_X86 1
#endif

namespace ov::audio {
namespace {
constexpr double kOutputRate = 16000.0;
constexpr double kPi = 3.141592653589793;
constexpr double kCutoffPi = 3.015928947446201;  // 0.96 × π
constexpr std::size_t kRowAlign = 16;            // floats; the widest vector

// The sum of w[t] × x[t] over n taps, and the same for two rows at once. Eight
// running sums side by side, so the adds do not wait on each other.
float dot_plain(const float* w, const float* x, std::size_t n) {
  float s[8] = {};
  std::size_t t = 0;
  for (; t + 8 <= n; t += 8)
    for (std::size_t l = 0; l < 8; ++l) s[l] += w[t + l] * x[t + l];
  for (std::size_t l = 0; t < n; ++t, ++l) s[l] += w[t] * x[t];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

void dot2_plain(const float* w0, const float* w1, const float* x, std::size_t n, float& a, float& b) {
  a = dot_plain(w0, x, n);
  b = dot_plain(w1, x, n);
}

#if OV_RESAMPLE_X86
// The rows are padded with zeros to whole vectors, so their last vector may
// be read whole; the samples are read only as far as the taps go (a sample
// beyond them may be anything, even not a number).
__attribute__((target("avx2"))) inline __m256 load_tail8(const float* x, std::size_t count) {
  const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)),
                                          _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  return _mm256_maskload_ps(x, mask);
}

__attribute__((target("avx2"))) inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* w, const float* x, std::size_t n) {
  __m256 a0 = _mm256_setzero_ps();
  __m256 a1 = _mm256_setzero_ps();
  std::size_t t = 0;
  for (; t + 16 <= n; t += 16) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + t), _mm256_loadu_ps(x + t), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + t + 8), _mm256_loadu_ps(x + t + 8), a1);
  }
  if (t + 8 <= n) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + t), _mm256_loadu_ps(x + t), a0);
    t += 8;
  }
  if (t < n) a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + t), load_tail8(x + t, n - t), a1);
  return sum8(_mm256_add_ps(a0, a1));
}

__attribute__((target("avx2,fma"))) void dot2_avx2(const float* w0, const float* w1, const float* x, std::size_t n,
                                                    float& a, float& b) {
  __m256 a0 = _mm256_setzero_ps();
  __m256 b0 = _mm256_setzero_ps();
  std::size_t t = 0;
  for (; t + 8 <= n; t += 8) {
    const __m256 v = _mm256_loadu_ps(x + t);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + t), v, a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + t), v, b0);
  }
  if (t < n) {
    const __m256 v = load_tail8(x + t, n - t);
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + t), v, a0);
    b0 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + t), v, b0);
  }
  a = sum8(a0);
  b = sum8(b0);
}

// GCC 12's headers leave the unused source of the 512-bit extract undefined
// on purpose and then warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline float sum16(__m512 v) {
  const __m256 low = _mm512_castps512_ps256(v);
  const __m256 high = _mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1));
  return sum8(_mm256_add_ps(low, high));
}
#pragma GCC diagnostic pop

__attribute__((target("avx512f"))) float dot_avx512(const float* w, const float* x, std::size_t n) {
  __m512 a0 = _mm512_setzero_ps();
  __m512 a1 = _mm512_setzero_ps();
  std::size_t t = 0;
  for (; t + 32 <= n; t += 32) {
    a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w + t), _mm512_loadu_ps(x + t), a0);
    a1 = _mm512_fmadd_ps(_mm512_loadu_ps(w + t + 16), _mm512_loadu_ps(x + t + 16), a1);
  }
  if (t + 16 <= n) {
    a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w + t), _mm512_loadu_ps(x + t), a0);
    t += 16;
  }
  if (t < n) {
    const auto mask = static_cast<__mmask16>((1u << (n - t)) - 1);
    a1 = _mm512_fmadd_ps(_mm512_loadu_ps(w + t), _mm512_maskz_loadu_ps(mask, x + t), a1);
  }
  return sum16(_mm512_add_ps(a0, a1));
}

__attribute__((target("avx512f"))) void dot2_avx512(const float* w0, const float* w1, const float* x, std::size_t n,
                                                     float& a, float& b) {
  __m512 a0 = _mm512_setzero_ps();
  __m512 b0 = _mm512_setzero_ps();
  std::size_t t = 0;
  for (; t + 16 <= n; t += 16) {
    const __m512 v = _mm512_loadu_ps(x + t);
    a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w0 + t), v, a0);
    b0 = _mm512_fmadd_ps(_mm512_loadu_ps(w1 + t), v, b0);
  }
  if (t < n) {
    const __m512 v = _mm512_maskz_loadu_ps(static_cast<__mmask16>((1u << (n - t)) - 1), x + t);
    a0 = _mm512_fmadd_ps(_mm512_loadu_ps(w0 + t), v, a0);
    b0 = _mm512_fmadd_ps(_mm512_loadu_ps(w1 + t), v, b0);
  }
  a = sum16(a0);
  b = sum16(b0);
}
#endif

// Runs the output loop with one kernel's dot products inlined.
template <class Dot, class Dot2>
void run_outputs(double& position, double step, std::size_t half_width, std::size_t available, std::size_t phases,
                 bool interpolates, std::size_t stride, const float* rows, const float* buffer,
                 std::vector<float>& out, Dot dot, Dot2 dot2) {
  const double hw = static_cast<double>(half_width);
  const double n = static_cast<double>(available);
  const std::size_t taps = 2 * half_width;
  const double rows_per_sample = static_cast<double>(phases);
  while (position + hw < n) {
    const double whole = std::floor(position);
    // The output's offset past its input sample, in [0, 1), in rows.
    const double at = (position - whole) * rows_per_sample;
    const float* x = buffer + static_cast<std::size_t>(whole) + 1 - half_width;
    if (!interpolates) {
      // Every offset of such a rate is a whole number of rows, give or take
      // the rounding drift of the position (far below half a row).
      out.push_back(dot(rows + static_cast<std::size_t>(std::lrint(at)) * stride, x, taps));
    } else {
      const auto row = static_cast<std::size_t>(at);
      const double between = at - static_cast<double>(row);
      const float* w0 = rows + row * stride;
      if (between == 0.0) {
        out.push_back(dot(w0, x, taps));
      } else {
        float a = 0;
        float b = 0;
        dot2(w0, w0 + stride, x, taps, a, b);
        out.push_back(a + static_cast<float>(between) * (b - a));
      }
    }
    position += step;
  }
}

}  // namespace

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
  buffer_.assign(half_width_, 0.0f);
  pending_ = half_width_;

  // Output n lies n × rate / 16000 samples on, so its offset is a multiple
  // of gcd(rate, 16000) / 16000 of a sample.
  const std::size_t exact = 16000 / std::gcd(rate, 16000u);
  interpolates_ = exact > kMaxExactPhases;
  phases_ = interpolates_ ? kInterpolatedPhases : exact;

  // Row r holds the taps k = 1 − half_width .. half_width of an output at
  // offset r / phases past its input sample, each read from the kernel table
  // with linear interpolation as the tap-by-tap rule reads it.
  const std::size_t taps = 2 * half_width_;
  stride_ = (taps + kRowAlign - 1) / kRowAlign * kRowAlign;
  rows_.assign((phases_ + 1) * stride_, 0.0f);
  for (std::size_t r = 0; r <= phases_; ++r) {
    const double f = -static_cast<double>(r) / static_cast<double>(phases_);
    for (std::size_t t = 0; t < taps; ++t) {
      const double k = static_cast<double>(t) + 1.0 - static_cast<double>(half_width_);
      const double x = scale_ * std::fabs(f + k);
      const auto j = static_cast<std::size_t>(x);
      const double w = j + 1 < kTableSize ? table_[j] + (x - static_cast<double>(j)) * (table_[j + 1] - table_[j]) : 0.0;
      rows_[r * stride_ + t] = static_cast<float>(w);
    }
  }

#if OV_RESAMPLE_X86
  if (vectors != Vectors::None && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    kernel_ = vectors == Vectors::Widest && __builtin_cpu_supports("avx512f") ? Kernel::Avx512 : Kernel::Avx2;
  }
#else
  (void)vectors;
#endif
}

void Resampler::process(std::span<const float> input, std::vector<float>& out) {
  if (buffer_.size() < pending_ + input.size()) buffer_.resize(pending_ + input.size());
  std::copy(input.begin(), input.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pending_));
  pending_ += input.size();

  const float* rows = rows_.data();
  const float* buffer = buffer_.data();
  switch (kernel_) {
#if OV_RESAMPLE_X86
    case Kernel::Avx512:
      run_outputs(position_, step_, half_width_, pending_, phases_, interpolates_, stride_, rows, buffer, out,
                  dot_avx512, dot2_avx512);
      break;
    case Kernel::Avx2:
      run_outputs(position_, step_, half_width_, pending_, phases_, interpolates_, stride_, rows, buffer, out,
                  dot_avx2, dot2_avx2);
      break;
#endif
    default:
      run_outputs(position_, step_, half_width_, pending_, phases_, interpolates_, stride_, rows, buffer, out,
                  dot_plain, dot2_plain);
      break;
  }

  // The kept tail starts half_width samples before the next output position.
  const double whole = std::floor(position_);
  if (whole > static_cast<double>(half_width_)) {
    const auto consumed = static_cast<std::size_t>(whole) - half_width_;
    std::memmove(buffer_.data(), buffer_.data() + consumed, (pending_ - consumed) * sizeof(float));
    pending_ -= consumed;
    position_ -= static_cast<double>(consumed);
  }
}

}  // namespace ov::audio
