#pragma once
// Streaming conversion from a device's sample rate to 16 kHz with a windowed
// sinc (Hann window, 24 zero crossings per side, cut off at 0.96 of the lower
// Nyquist frequency). The first output lies on the first input sample, so the
// output is not delayed against the input; the last outputs need a flush of
// half_width() zeros.
//
// The kernel is read from a polyphase table: its taps at a fixed set of
// offsets from the output's input sample, one row per offset, computed once
// from the 769-entry kernel table exactly as a tap-by-tap evaluation would
// compute them. A rate whose outputs fall on few distinct offsets (every
// common rate: one at 48 kHz, 160 at 44.1 kHz, 640 at 11.025 kHz) gets a row
// per offset, so every output is one dot product. Any other rate gets
// kInterpolatedPhases rows and each output is interpolated linearly between
// the two rows around its offset. Rows and sums are single precision: an
// output differs from the tap-by-tap evaluation in double precision by at
// most 1e-6 at the common rates and 1e-5 where it interpolates (a 16-bit step
// is 3.05e-5), so a 16-bit sample comes out one step off only where the exact
// value lies that near a step's edge.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ov::audio {

class Resampler {
 public:
  static constexpr std::size_t kTableSize = 769;  // kernel sampled at t = i / 32, 0 <= t <= 24
  // Most rows a rate may have when each output takes its own row.
  static constexpr std::size_t kMaxExactPhases = 1024;
  // Rows of a rate whose outputs fall on more offsets than that.
  static constexpr std::size_t kInterpolatedPhases = 512;

  // The vector instructions the dot products may use, at most: the widest
  // the processor has, unless a caller (a test of the narrower kernels)
  // limits them.
  enum class Vectors { None, Avx2, Widest };

  // `rate` is the device rate in Hz and must not be 0.
  explicit Resampler(std::uint32_t rate, Vectors vectors = Vectors::Widest);

  // Appends the block to the input and every 16 kHz sample that can now be
  // computed to `out`.
  void process(std::span<const float> input, std::vector<float>& out);

  double step() const { return step_; }
  std::size_t half_width() const { return half_width_; }
  double scale() const { return scale_; }
  double position() const { return position_; }
  const std::array<double, kTableSize>& table() const { return table_; }
  // Offsets in the table (rows less one: the last row is the offset of a whole
  // sample) and whether outputs interpolate between rows.
  std::size_t phases() const { return phases_; }
  bool interpolates() const { return interpolates_; }

 private:
  enum class Kernel { Plain, Avx2, Avx512 };

  std::array<double, kTableSize> table_{};
  double step_;
  std::size_t half_width_;
  double scale_;
  double position_;
  std::size_t phases_ = 1;
  bool interpolates_ = false;
  std::size_t stride_ = 0;    // floats per row: the taps, padded with zeros to whole vectors
  std::vector<float> rows_;   // phases_ + 1 rows; row r holds the taps at offset r / phases_
  std::vector<float> buffer_; // pending input; `pending_` samples, then zeros the padded rows may read
  std::size_t pending_ = 0;
  Kernel kernel_ = Kernel::Plain;
};

}  // namespace ov::audio
