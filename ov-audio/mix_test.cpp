/*
 * Checks mix_to_mono against exact expected values for every format at full and half scale, and
 * its averaging, appending, short-frame, NaN, partial-sample and empty-input rules. Also checks
 * that the atomic peak only ever rises. bytes_of copies typed values into raw bytes in the
 * machine's own byte order, the way a device buffer would hold them.
 */
#include "ov-audio/mix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace ov::audio {
namespace {

template <class T>
std::vector<std::byte> bytes_of(std::initializer_list<T> values) {
  std::vector<std::byte> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

TEST(MixToMono, ConvertsEveryFormat) {
  struct Case {
    const char* name;
    SampleFormat format;
    std::vector<std::byte> bytes;
    std::vector<float> mono;
  };
  // Every scale is a power of two, so −1, 0 and 0.5 come out exactly and EXPECT_EQ can compare
  // floats directly.
  const std::vector<Case> cases = {
      {"f32", SampleFormat::F32, bytes_of<float>({0.25f, -1.0f}), {0.25f, -1.0f}},
      {"f64", SampleFormat::F64, bytes_of<double>({0.1}), {0.1f}},
      {"i16", SampleFormat::I16, bytes_of<std::int16_t>({-32768, 32767, 0}), {-1.0f, 32767.0f / 32768, 0.0f}},
      {"i8", SampleFormat::I8, bytes_of<std::int8_t>({-128, 64}), {-1.0f, 0.5f}},
      {"u8", SampleFormat::U8, bytes_of<std::uint8_t>({0, 128, 255}), {-1.0f, 0.0f, 127.0f / 128}},
      {"u16", SampleFormat::U16, bytes_of<std::uint16_t>({0, 32768, 49152}), {-1.0f, 0.0f, 0.5f}},
      {"i24", SampleFormat::I24, bytes_of<std::int32_t>({-8388608, 4194304}), {-1.0f, 0.5f}},
      {"u24", SampleFormat::U24, bytes_of<std::uint32_t>({0, 8388608, 12582912}), {-1.0f, 0.0f, 0.5f}},
      {"i32", SampleFormat::I32, bytes_of<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 1 << 30}),
       {-1.0f, 0.5f}},
      {"u32", SampleFormat::U32, bytes_of<std::uint32_t>({0, 0x80000000u, 0xC0000000u}), {-1.0f, 0.0f, 0.5f}},
      {"i64", SampleFormat::I64, bytes_of<std::int64_t>({std::numeric_limits<std::int64_t>::min(), 1LL << 62}),
       {-1.0f, 0.5f}},
      {"u64", SampleFormat::U64, bytes_of<std::uint64_t>({0, 1ULL << 63, 3ULL << 62}), {-1.0f, 0.0f, 0.5f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    // With one channel each output is exactly the converted sample.
    mix_to_mono(c.format, c.bytes, 1, out);
    EXPECT_EQ(out, c.mono) << c.name;
    EXPECT_EQ(sample_format_name(c.format), c.name);
  }
}

TEST(MixToMono, AveragesEachFrameAndTracksThePeak) {
  std::vector<float> out = {9.0f};  // appended to, not replaced
  // (0.5 − 0.25)/2 = 0.125 and (0.75 + 0.25)/2 = 0.5, appended after the existing 9; the peak is
  // 0.75.
  const float peak = mix_to_mono(SampleFormat::F32, bytes_of<float>({0.5f, -0.25f, 0.75f, 0.25f}), 2, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 0.125f, 0.5f}));
  EXPECT_EQ(peak, 0.75f);

  // Seven samples over three channels: the short last frame is still divided by three.
  out.clear();
  mix_to_mono(SampleFormat::F32, bytes_of<float>({0.3f, 0.3f, 0.3f, 0.6f, 0.6f, 0.6f, 0.9f}), 3, out);
  ASSERT_EQ(out.size(), 3u);
  // The mixer sums to 0.9 and divides by 3 as a float, the same operations as the expected value,
  // so they match exactly.
  EXPECT_EQ(out[2], 0.9f / 3.0f);

  // A NaN never becomes the peak; a partial trailing sample is ignored.
  out.clear();
  auto nan_bytes = bytes_of<float>({std::numeric_limits<float>::quiet_NaN(), -0.5f});
  nan_bytes.push_back(std::byte{1});
  // The NaN still yields an output, but its magnitude never wins, so the peak is |−0.5|; the stray
  // byte adds no sample.
  EXPECT_EQ(mix_to_mono(SampleFormat::F32, nan_bytes, 1, out), 0.5f);
  EXPECT_EQ(out.size(), 2u);

  out.clear();
  // An empty buffer appends nothing and reports a peak of 0.
  EXPECT_EQ(mix_to_mono(SampleFormat::I16, {}, 2, out), 0.0f);
  EXPECT_TRUE(out.empty());
}

TEST(RawPeak, OnlyRises) {
  std::atomic<std::uint32_t> peak{0};
  EXPECT_EQ(load_peak(peak), 0.0f);
  raise_peak(peak, 0.5f);
  // A smaller value and a NaN leave 0.5 in place; only a larger value replaces it.
  raise_peak(peak, 0.2f);
  raise_peak(peak, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(load_peak(peak), 0.5f);
  raise_peak(peak, 0.75f);
  EXPECT_EQ(load_peak(peak), 0.75f);
}

}  // namespace
}  // namespace ov::audio
