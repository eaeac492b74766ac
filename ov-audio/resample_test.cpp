#include "ov-audio/resample.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace ov::audio {
namespace {

// The converter written plainly, one tap at a time with one running sum: the
// optimised one must agree with it on every output.
class PlainResampler {
 public:
  explicit PlainResampler(std::uint32_t rate) {
    step_ = rate / 16000.0;
    const double u = std::max(step_, 1.0);
    hw_ = static_cast<std::size_t>(std::ceil(24.0 * u));
    const double cutoff = 0.96 / u;
    table_[0] = cutoff;
    for (int i = 1; i < 769; ++i) {
      const double t = i / 32.0;
      table_[i] = cutoff * (std::sin(3.015928947446201 * t) / (3.015928947446201 * t)) * 0.5 *
                  (1 + std::cos(std::numbers::pi * t / 24));
    }
    buffer_.assign(hw_, 0.0f);
    scale_ = 32.0 / u;
    position_ = static_cast<double>(hw_);
  }
  void process(const std::vector<float>& in, std::vector<float>& out) {
    buffer_.insert(buffer_.end(), in.begin(), in.end());
    const double n = static_cast<double>(buffer_.size());
    while (position_ + static_cast<double>(hw_) < n) {
      const double i0 = std::floor(position_);
      const double f = i0 - position_;
      double sum = 0;
      for (long k = 1 - static_cast<long>(hw_); k <= static_cast<long>(hw_); ++k) {
        const double x = scale_ * std::fabs(f + static_cast<double>(k));
        const auto j = static_cast<std::size_t>(x);
        const double w = j + 1 < 769 ? table_[j] + (x - static_cast<double>(j)) * (table_[j + 1] - table_[j]) : 0;
        sum += w * static_cast<double>(buffer_[static_cast<std::size_t>(static_cast<long>(i0) + k)]);
      }
      out.push_back(static_cast<float>(sum));
      position_ += step_;
    }
    const double whole = std::floor(position_);
    if (whole > static_cast<double>(hw_)) {
      const auto consumed = static_cast<std::size_t>(whole) - hw_;
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed));
      position_ -= static_cast<double>(consumed);
    }
  }

 private:
  double table_[769];
  std::vector<float> buffer_;
  double step_, scale_, position_;
  std::size_t hw_;
};

std::vector<float> tone(double hz, std::uint32_t rate, std::size_t n, double amplitude = 0.5, std::size_t from = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(from + i) / rate));
  }
  return out;
}

TEST(Resampler, ShapeAt48kHz) {
  Resampler r(48000);
  EXPECT_EQ(r.step(), 3.0);
  EXPECT_EQ(r.half_width(), 72u);
  EXPECT_DOUBLE_EQ(r.scale(), 32.0 / 3.0);
  EXPECT_DOUBLE_EQ(r.table()[0], 0.32);
  EXPECT_EQ(r.table()[768], 0.0);  // the Hann window closes at t = 24
  EXPECT_EQ(r.position(), 72.0);

  std::vector<float> out;
  r.process(std::vector<float>(480, 0.25f), out);
  EXPECT_EQ(out.size(), 136u);
  for (int block = 0; block < 5; ++block) {
    out.clear();
    r.process(std::vector<float>(480, 0.25f), out);
    EXPECT_EQ(out.size(), 160u) << block;
  }
}

TEST(Resampler, OutputsPerInputAtOtherRates) {
  struct Case {
    std::uint32_t rate;
    std::size_t half_width;
  };
  for (const Case c : {Case{8000, 24}, Case{44100, 67}, Case{96000, 144}, Case{22050, 34}}) {
    Resampler r(c.rate);
    EXPECT_EQ(r.half_width(), c.half_width) << c.rate;
    // One second of input gives one second of output, less what waits for the next block.
    std::vector<float> out;
    r.process(std::vector<float>(c.rate, 0.1f), out);
    const double expected = 16000.0 - static_cast<double>(c.half_width) / r.step();
    EXPECT_NEAR(static_cast<double>(out.size()), expected, 1.0) << c.rate;
  }
  Resampler r(8000);
  std::vector<float> out;
  r.process(std::vector<float>(100, 0.1f), out);
  const std::size_t before = out.size();
  r.process(std::vector<float>(10, 0.1f), out);
  EXPECT_EQ(out.size() - before, 20u);  // upsampling: two outputs per input sample
}

TEST(Resampler, ConstantSignalStaysConstant) {
  // At offsets between table entries the interpolated kernel's sum ripples a
  // little more: up to about 2e-5 at 44.1 kHz and at 8 kHz.
  struct Case {
    std::uint32_t rate;
    double tolerance;
  };
  for (const Case c : {Case{48000, 1e-5}, Case{8000, 5e-5}, Case{96000, 1e-5}, Case{44100, 5e-5}}) {
    const std::uint32_t rate = c.rate;
    for (float level : {1.0f, 0.0f}) {
      Resampler r(rate);
      std::vector<float> out;
      for (int block = 0; block < 20; ++block) r.process(std::vector<float>(rate / 100, level), out);
      // Outputs whose kernel lies entirely on the signal.
      const std::size_t filled = static_cast<std::size_t>(std::ceil(r.half_width() / r.step()));
      for (std::size_t i = filled; i < out.size(); ++i) {
        if (level == 0.0f) {
          ASSERT_EQ(out[i], 0.0f) << rate << " output " << i;
        } else {
          ASSERT_NEAR(out[i], level, c.tolerance) << rate << " output " << i;
        }
      }
    }
  }
}

TEST(Resampler, PassesSpeechBandAndStopsWhatWouldAlias) {
  // 1 kHz passes at full level; 12 kHz cannot be represented at 16 kHz and must
  // not fold back into the band as a 4 kHz tone.
  auto peak_after_settling = [](double hz) {
    Resampler r(48000);
    std::vector<float> out;
    for (std::size_t block = 0; block < 50; ++block) r.process(tone(hz, 48000, 480, 0.5, block * 480), out);
    float peak = 0;
    for (std::size_t i = 200; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    return peak;
  };
  EXPECT_NEAR(peak_after_settling(1000), 0.5, 0.005);
  EXPECT_LT(peak_after_settling(12000), 0.005);
}

// Every kernel the processor offers, the plain one included.
constexpr Resampler::Vectors kAllVectors[] = {Resampler::Vectors::Widest, Resampler::Vectors::Avx2,
                                              Resampler::Vectors::None};

TEST(Resampler, RowsPerRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t phases;
    bool interpolates;
  };
  for (const Case c : {Case{48000, 1, false}, Case{96000, 1, false}, Case{44100, 160, false}, Case{22050, 320, false},
                       Case{11025, 640, false}, Case{8000, 2, false}, Case{24000, 2, false}, Case{32001, 512, true},
                       Case{47999, 512, true}}) {
    const Resampler r(c.rate);
    EXPECT_EQ(r.phases(), c.phases) << c.rate;
    EXPECT_EQ(r.interpolates(), c.interpolates) << c.rate;
  }
}

// The largest difference between the table's outputs and the tap-by-tap rule
// in double precision, over `seconds` of input in blocks of varying size.
template <class Signal>
double largest_difference(std::uint32_t rate, Resampler::Vectors vectors, double seconds, Signal signal) {
  Resampler fast(rate, vectors);
  PlainResampler plain(rate);
  std::mt19937 rng(rate);
  std::uniform_int_distribution<std::size_t> sizes(1, 2 * rate / 100);
  std::vector<float> a, b;
  std::size_t from = 0;
  while (from < static_cast<std::size_t>(seconds * rate)) {
    std::vector<float> in(sizes(rng));
    for (float& v : in) v = signal(from++, rng);
    fast.process(in, a);
    plain.process(in, b);
  }
  // The flush: the same number of outputs in the end.
  fast.process(std::vector<float>(fast.half_width(), 0.0f), a);
  plain.process(std::vector<float>(fast.half_width(), 0.0f), b);
  EXPECT_EQ(a.size(), b.size()) << rate;
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
  return worst;
}

// Single-precision rows and sums stay within 1e-6 of the rule (a thirtieth of
// a 16-bit step, 3.05e-5); interpolating between 512 rows within 1e-5. Both on
// full-scale noise, the hardest input for the sums, and on a loud tone.
TEST(Resampler, AgreesWithThePlainAlgorithmWithinTheStatedBounds) {
  for (const auto vectors : kAllVectors)
    for (std::uint32_t rate : {48000u, 44100u, 8000u, 22050u, 96000u, 11025u, 32001u, 47999u}) {
      const double bound = Resampler(rate).interpolates() ? 1e-5 : 1e-6;
      const double noise = largest_difference(rate, vectors, 3.0, [](std::size_t, std::mt19937& rng) {
        return std::uniform_real_distribution<float>(-1.0f, 1.0f)(rng);
      });
      const double loud = largest_difference(rate, vectors, 1.0, [rate](std::size_t i, std::mt19937&) {
        return static_cast<float>(0.99 * std::sin(2 * std::numbers::pi * 3000.0 * static_cast<double>(i) / rate));
      });
      EXPECT_LE(noise, bound) << rate << " kernel " << static_cast<int>(vectors);
      EXPECT_LE(loud, bound) << rate << " kernel " << static_cast<int>(vectors);
    }
}

TEST(Resampler, ReadsNoSampleOutsideAnOutputsTaps) {
  // One sample that is not a number spoils exactly the outputs whose taps
  // reach it, as in the tap-by-tap rule; a kernel that read past its taps
  // (into padding, or stale samples left behind by the compaction) would
  // spoil others.
  for (const auto vectors : kAllVectors)
    for (std::uint32_t rate : {44100u, 48000u, 32001u, 8000u}) {
      Resampler fast(rate, vectors);
      PlainResampler plain(rate);
      std::vector<float> a, b;
      for (std::size_t block = 0; block < 30; ++block) {
        std::vector<float> in = tone(300, rate, rate / 100 + block % 3, 0.5, block * 500);
        if (block == 10) in[in.size() / 2] = std::nanf("");
        fast.process(in, a);
        plain.process(in, b);
      }
      ASSERT_EQ(a.size(), b.size());
      std::size_t spoiled = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(std::isnan(a[i]), std::isnan(b[i])) << rate << " kernel " << static_cast<int>(vectors) << " output " << i;
        spoiled += std::isnan(b[i]);
      }
      EXPECT_GT(spoiled, 0u);
    }
}

}  // namespace
}  // namespace ov::audio
