#pragma once
// Conversion of a device buffer to mono 32-bit float, as the input callback of
// a capture stream does it: one pass, no locks, no logging.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ov-os/audio_host.h"

namespace ov::audio {

// The host's sample formats, named once for both sides.
using SampleFormat = os::SampleFormat;

// "i8", "i16", …, "f64".
std::string_view sample_format_name(SampleFormat format);
// Bytes per stored sample (24-bit samples are stored in 32-bit words).
std::size_t sample_size(SampleFormat format);

// Reads `interleaved` as samples of `format` (a trailing partial sample is
// ignored), averages each run of `channels` samples (the last run may be
// shorter and is still divided by `channels`) in f32 and appends the results
// to `out`. Returns the largest absolute converted sample (0 when none; a NaN
// sample never counts).
float mix_to_mono(SampleFormat format, std::span<const std::byte> interleaved, std::uint16_t channels,
                  std::vector<float>& out);

// Raises a peak held as the bit pattern of a non-negative f32.
void raise_peak(std::atomic<std::uint32_t>& peak_bits, float value);
float load_peak(const std::atomic<std::uint32_t>& peak_bits);

}  // namespace ov::audio
