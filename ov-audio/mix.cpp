/*
 * Turns a raw interleaved device buffer into mono f32 in one pass. mix_to_mono picks the
 * conversion for the format at compile time, and mix picks an unrolled frame loop for one or two
 * channels or a general one. mix_frames then converts each sample, tracks the largest magnitude
 * and averages each run. Unsigned formats are first moved to signed by flipping or subtracting the
 * midpoint, and every integer is scaled by a power of two, so full negative scale maps to exactly
 * −1. raise_peak and load_peak keep a running peak in an atomic as f32 bits.
 */
#include "ov-audio/mix.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace ov::audio {
namespace {

// Copying into a local means the byte pointer never has to be aligned for Stored.
template <class Stored>
Stored load(const std::byte* p) {
  Stored v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Integer samples become the nearest f32, then an exact power-of-two scale.
template <SampleFormat F>
float convert(const std::byte* p) {
  if constexpr (F == SampleFormat::F32) {
    return load<float>(p);
  } else if constexpr (F == SampleFormat::F64) {
    return static_cast<float>(load<double>(p));
  } else if constexpr (F == SampleFormat::I8) {
    // −128 × 2⁻⁷ gives exactly −1; 127 gives 127/128, just under 1.
    return static_cast<float>(load<std::int8_t>(p)) * 0x1p-7f;
  } else if constexpr (F == SampleFormat::I16) {
    return static_cast<float>(load<std::int16_t>(p)) * 0x1p-15f;
  } else if constexpr (F == SampleFormat::I24) {
    // The whole 32-bit word is read and scaled by 2⁻²³, so the 24-bit value must already be
    // sign-extended in it; −8388608 gives −1.
    return static_cast<float>(load<std::int32_t>(p)) * 0x1p-23f;
  } else if constexpr (F == SampleFormat::I32) {
    return static_cast<float>(load<std::int32_t>(p)) * 0x1p-31f;
  } else if constexpr (F == SampleFormat::I64) {
    return static_cast<float>(load<std::int64_t>(p)) * 0x1p-63f;
  } else if constexpr (F == SampleFormat::U8) {
    // Flipping the top bit turns offset binary into two's complement: 0 → −128 → −1, 128 → 0, 255
    // → 127/128.
    return static_cast<float>(static_cast<std::int8_t>(load<std::uint8_t>(p) ^ 0x80u)) * 0x1p-7f;
  } else if constexpr (F == SampleFormat::U16) {
    return static_cast<float>(static_cast<std::int16_t>(load<std::uint16_t>(p) ^ 0x8000u)) * 0x1p-15f;
  } else if constexpr (F == SampleFormat::U24) {
    // The midpoint is subtracted because the value lives in the low 24 bits: 0 → −8388608 → −1,
    // and 12582912 → 4194304 → 0.5.
    return static_cast<float>(static_cast<std::int32_t>(load<std::uint32_t>(p) - 0x800000u)) * 0x1p-23f;
  } else if constexpr (F == SampleFormat::U32) {
    return static_cast<float>(static_cast<std::int32_t>(load<std::uint32_t>(p) ^ 0x80000000u)) * 0x1p-31f;
  } else {
    static_assert(F == SampleFormat::U64);
    return static_cast<float>(static_cast<std::int64_t>(load<std::uint64_t>(p) ^ 0x8000000000000000u)) *
           0x1p-63f;
  }
}

// Channel counts known at compile time (mono, stereo) let the frame loop unroll;
// kChannels 0 means "given at run time".
template <SampleFormat F, std::uint16_t kChannels>
float mix_frames(const std::byte* p, std::size_t size, std::size_t count, std::uint16_t channels,
                 std::vector<float>& out) {
  // For the fixed instantiations the argument is replaced by the constant, so the inner loop's
  // bound is known at compile time.
  if constexpr (kChannels != 0) channels = kChannels;
  const float divisor = static_cast<float>(channels);
  float peak = 0;
  for (std::size_t i = 0; i < count;) {
    // Clamping at count lets a trailing short frame be mixed from only the samples it has.
    const std::size_t run_end = std::min<std::size_t>(i + channels, count);
    float sum = 0;
    for (; i < run_end; ++i, p += size) {
      const float v = convert<F>(p);
      const float a = std::fabs(v);
      peak = a > peak ? a : peak;  // a NaN never compares greater
      sum += v;
    }
    if constexpr (kChannels == 1) {
      out.push_back(sum);
    } else if constexpr (kChannels == 2) {
      out.push_back(sum * 0.5f);  // the same value as dividing by 2, without a division
    } else {
      // A short last run is still divided by the full channel count: three channels with a lone
      // 0.9 give 0.3.
      out.push_back(sum / divisor);
    }
  }
  return peak;
}

template <SampleFormat F>
float mix(std::span<const std::byte> bytes, std::size_t size, std::uint16_t channels, std::vector<float>& out) {
  // Integer division drops a partial trailing sample.
  const std::size_t count = bytes.size() / size;
  // Reserves one slot per frame, rounding up: seven samples over three channels need three.
  out.reserve(out.size() + (count + channels - 1) / channels);
  switch (channels) {
    case 1: return mix_frames<F, 1>(bytes.data(), size, count, channels, out);
    case 2: return mix_frames<F, 2>(bytes.data(), size, count, channels, out);
    default: return mix_frames<F, 0>(bytes.data(), size, count, channels, out);
  }
}

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Reached only for a value outside the enumeration.
  return "unknown";
}

// 24-bit formats take four bytes because they are stored in 32-bit words.
std::size_t sample_size(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8: return 1;
    case SampleFormat::I16:
    case SampleFormat::U16: return 2;
    case SampleFormat::I24:
    case SampleFormat::U24:
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32: return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64: return 8;
  }
  // A value outside the enumeration gets 1, never 0, so a caller dividing by the size cannot
  // divide by zero.
  return 1;
}

float mix_to_mono(SampleFormat format, std::span<const std::byte> interleaved, std::uint16_t channels,
                  std::vector<float>& out) {
  // Zero channels would make every run empty and stop the frame loop from advancing, so zero is
  // treated as mono.
  if (channels == 0) channels = 1;
  const std::size_t size = sample_size(format);
  switch (format) {
    case SampleFormat::I8: return mix<SampleFormat::I8>(interleaved, size, channels, out);
    case SampleFormat::I16: return mix<SampleFormat::I16>(interleaved, size, channels, out);
    case SampleFormat::I24: return mix<SampleFormat::I24>(interleaved, size, channels, out);
    case SampleFormat::I32: return mix<SampleFormat::I32>(interleaved, size, channels, out);
    case SampleFormat::I64: return mix<SampleFormat::I64>(interleaved, size, channels, out);
    case SampleFormat::U8: return mix<SampleFormat::U8>(interleaved, size, channels, out);
    case SampleFormat::U16: return mix<SampleFormat::U16>(interleaved, size, channels, out);
    case SampleFormat::U24: return mix<SampleFormat::U24>(interleaved, size, channels, out);
    case SampleFormat::U32: return mix<SampleFormat::U32>(interleaved, size, channels, out);
    case SampleFormat::U64: return mix<SampleFormat::U64>(interleaved, size, channels, out);
    case SampleFormat::F32: return mix<SampleFormat::F32>(interleaved, size, channels, out);
    case SampleFormat::F64: return mix<SampleFormat::F64>(interleaved, size, channels, out);
  }
  // A value outside the enumeration appends nothing and reports no peak.
  return 0;
}

// Positive f32 values order the same as their bit patterns read as unsigned, so comparing integers
// is enough. NaN, zero and negatives fail the test and leave the peak unchanged.
void raise_peak(std::atomic<std::uint32_t>& peak_bits, float value) {
  if (!(value > 0)) return;
  const auto bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t current = peak_bits.load(std::memory_order_relaxed);
  // On failure compare_exchange_weak reloads current, so the loop ends once this store succeeds or
  // another thread has stored a value at least as large; spurious failures just retry.
  while (bits > current && !peak_bits.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
  }
}

float load_peak(const std::atomic<std::uint32_t>& peak_bits) {
  // All-zero bits read back as 0.0f, the starting peak.
  return std::bit_cast<float>(peak_bits.load(std::memory_order_relaxed));
}

}  // namespace ov::audio
