#pragma once
// Streaming conversion from a device's sample rate to 16 kHz with a windowed
// sinc (Hann window, 24 zero crossings per side, cut off at 0.96 of the lower
// Nyquist frequency). The first output lies on the first input sample, so the
// output is not delayed against the input; the last outputs need a flush of
// half_width() zeros.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ov::audio {

class Resampler {
 public:
  static constexpr std::size_t kTableSize = 769;  // kernel sampled at t = i / 32, 0 <= t <= 24

  // The vector instructions the drifting rates may use, at most: the widest
  // the processor has, unless a caller (a test of the narrower kernels) limits
  // them. Every choice gives the same output.
  enum class Vectors { None, Avx2, Widest };

  // `rate` is the device rate in Hz and must not be 0.
  explicit Resampler(std::uint32_t rate, Vectors vectors = Vectors::Widest);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  // Appends the block to the input and every 16 kHz sample that can now be
  // computed to `out`.
  void process(std::span<const float> input, std::vector<float>& out);

  double step() const { return step_; }
  std::size_t half_width() const { return half_width_; }
  double scale() const { return scale_; }
  double position() const { return position_; }
  const std::array<double, kTableSize>& table() const { return table_; }

 private:
  // The cached weights for offset `f`, computing and keeping them while there
  // is room; null when the cache is full and `f` is not in it.
  const double* cached_weights(double f);
  double weight(double f, std::size_t tap) const;
  std::vector<double> tap_weights(double f) const;
  // The weights for offset `f`, computed into lane `lane` of scratch_.
  const double* scratch_weights(double f, std::size_t lane);

  // Outputs computed side by side; each still sums its taps in order.
  static constexpr std::size_t kLanes = 8;

  // Sums `N` × 4 outputs (N = 1 or 2) from their anchor rows with vector
  // instructions (only built where the processor has them).
  template <std::size_t N>
  void sum_anchored(const double* const* rows, const double* offsets, const double* const* samples, double* sums) const;
  // The interpolation anchors of the offset interval holding `f`, for the
  // next output in turn; null when `f` lies too near the interval's ends or
  // the row budget is spent.
  const double* anchors(double f);
  // The same when `f` (as g = −f) left the interval that output slot `slot`
  // found last time: finds its interval and notes it in the slot.
  const double* search_anchors(double g, std::size_t slot);

  std::array<double, kTableSize> table_{};
  // The table as the interpolation reads it: value and slope at each entry,
  // zero from entry 768 on and padded past the furthest reachable index, so the
  // tap loop needs no range test.
  std::vector<double> base_;
  std::vector<double> slope_;
  std::vector<double> buffer_;   // pending input, widened to f64 once
  std::vector<double> scratch_;  // uncached weights, one row per lane
  double step_;
  std::size_t half_width_;
  double scale_;
  double position_;
  bool repeating_ = false;  // the offsets repeat exactly (the step has few binary digits)

  // Tap weights depend only on the output position's fractional offset, which
  // takes a handful of values at the common rates (one at 48 kHz). Those are
  // computed once; other offsets compute their weights tap by tap.
  struct Phase {
    std::uint64_t offset_bits;
    std::vector<double> weights;
  };
  static constexpr std::size_t kMaxPhases = 16;
  std::vector<Phase> phases_;

  // Where the offset drifts (44.1 kHz: the position's f64 sum never returns
  // to the same bits; every output's offset differs from the exact phase of
  // rate / 16000 by a rounding drift that changes its weights' low bits), the
  // weights cannot be cached, but the table entries
  // each tap reads change only where scale × |f + k| crosses a whole number.
  // Between two such crossings ("anchor intervals") every tap reads the same
  // entry, so those values and slopes are looked up once per interval and
  // each output only interpolates, four or eight taps per instruction. Rounding
  // could put a tap right at a crossing on the other side, so offsets within
  // a hair of an interval's end are summed the plain way. The offsets stay
  // within about 1e-6 of their exact phases for hours, so each output finds
  // its interval where the output one period earlier found it.
  struct Anchors;
  std::unique_ptr<Anchors> anchors_;
};

}  // namespace ov::audio
