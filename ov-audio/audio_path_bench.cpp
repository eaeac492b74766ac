// Throughput of the capture path. The "x_realtime" counter is seconds of audio
// processed per second of CPU on one core.

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <random>

#include "ov-audio/capture.h"
#include "ov-audio/mix.h"
#include "ov-audio/resample.h"
#include "ov-core/audio/pipeline.h"
#include "ov-core/runtime/clock.h"

namespace {

using ov::audio::Resampler;
using ov::core::audio::AudioPipeline;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlockFrames = 480;  // 10 ms device buffers

// Eight seconds of speech-like stereo audio: two voiced tones under a syllable
// envelope with a little noise, the second half a quiet pause.
std::vector<float> make_signal(std::uint32_t rate, std::size_t channels) {
  const std::size_t frames = rate * 8;
  std::vector<float> out(frames * channels);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.0005f);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    if (t < 4.0) {
      const double envelope = 0.5 * (1 - std::cos(2 * std::numbers::pi * 3 * t));
      v = envelope * (0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1400 * t));
    }
    for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = static_cast<float>(v) + noise(rng);
  }
  return out;
}

class NullObserver final : public ov::core::audio::CaptureObserver {
 public:
  void on_level(double level) override { benchmark::DoNotOptimize(level); }
  void on_paused(bool paused) override { benchmark::DoNotOptimize(paused); }
  void on_stalled() override {}
};

// Repetitions report their fastest run beside the median: the one least
// disturbed by other work on the machine.
double min_of(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

void set_realtime(benchmark::State& state, double audio_seconds_per_iteration) {
  state.counters["x_realtime"] = benchmark::Counter(
      audio_seconds_per_iteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One 10 ms device block per iteration at the device rate. At 16 kHz the
// capture thread builds no resampler and only appends the block to its
// pending samples, which is what that case measures.
void BM_Resampler(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t block = rate / 100;
  const std::vector<float> signal = make_signal(rate, 1);
  std::optional<Resampler> resampler;
  if (rate != 16000) resampler.emplace(rate);
  std::vector<float> out;
  out.reserve(1024);
  std::size_t offset = 0;
  for (auto _ : state) {
    out.clear();
    const auto input = std::span<const float>(signal).subspan(offset, block);
    if (resampler) {
      resampler->process(input, out);
    } else {
      out.insert(out.end(), input.begin(), input.end());
    }
    benchmark::DoNotOptimize(out.data());
    offset = (offset + block) % (signal.size() - block + 1);
  }
  set_realtime(state, 0.01);
  // The goals: 44.1 kHz within 1.5 times the 48 kHz time, and at least half
  // libsoxr's speed at 48 kHz (at most twice its time).
  if (rate == 44100) state.SetLabel("vs BM_Resampler/48000,BM_SoxrHQ/48000");
  if (rate == 48000) state.SetLabel("vs BM_SoxrHQ/48000");
}
BENCHMARK(BM_Resampler)->Arg(16000)->Arg(44100)->Arg(48000)->Arg(96000)->ComputeStatistics("min", min_of);

// The reference: libsoxr at its high quality, streaming the same 10 ms
// blocks of single-precision mono to 16 kHz.
void BM_SoxrHQ(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const std::size_t block = rate / 100;
  const std::vector<float> signal = make_signal(rate, 1);
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t soxr = soxr_create(rate, 16000, 1, &error, &io, &quality, nullptr);
  if (error) {
    state.SkipWithError(error);
    return;
  }
  std::vector<float> out(1024);
  std::size_t offset = 0;
  for (auto _ : state) {
    std::size_t done = 0;
    soxr_process(soxr, signal.data() + offset, block, nullptr, out.data(), out.size(), &done);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(done);
    offset = (offset + block) % (signal.size() - block + 1);
  }
  soxr_delete(soxr);
  set_realtime(state, 0.01);
  if (rate == 44100) state.SetLabel("vs BM_SoxrHQ/48000");
}
BENCHMARK(BM_SoxrHQ)->Arg(44100)->Arg(48000)->ComputeStatistics("min", min_of);

// One 10 ms device buffer per iteration, as the input callback and the capture
// thread handle it: 48 kHz stereo f32 → mono → 16 kHz → 16-bit chunks → the
// pipeline step with meter, gate and live sink.
void BM_AudioPath48kStereo(benchmark::State& state) {
  const std::vector<float> signal = make_signal(kRate, 2);
  std::vector<std::byte> device_bytes(signal.size() * sizeof(float));
  std::memcpy(device_bytes.data(), signal.data(), device_bytes.size());
  const std::size_t block_bytes = kBlockFrames * 2 * sizeof(float);
  const std::size_t blocks = device_bytes.size() / block_bytes;

  auto clock = std::make_shared<ov::core::runtime::ManualClock>();
  auto pipeline = std::make_shared<AudioPipeline>(
      std::make_shared<NullObserver>(), [] { return std::uint8_t{3}; }, clock);
  std::size_t forwarded = 0;
  pipeline->set_live_sink([&](ov::core::audio::LiveSinkMessage m) {
    if (auto* audio = std::get_if<ov::core::audio::LiveSinkMessage::Audio>(&m.value)) forwarded += audio->bytes.size();
  });
  std::weak_ptr<AudioPipeline> weak = pipeline;
  std::uint64_t generation = pipeline->begin_take();

  std::atomic<std::uint32_t> raw_peak{0};
  Resampler resampler(kRate);
  std::vector<float> mono;
  std::vector<float> pending;
  std::size_t block = 0;
  std::size_t blocks_in_take = 0;
  for (auto _ : state) {
    // Input callback.
    mono.clear();
    const float peak = ov::audio::mix_to_mono(
        ov::audio::SampleFormat::F32, std::span(device_bytes).subspan(block * block_bytes, block_bytes), 2, mono);
    ov::audio::raise_peak(raw_peak, peak);
    // Capture thread.
    resampler.process(mono, pending);
    std::size_t used = 0;
    while (pending.size() - used >= ov::audio::kChunkSamples) {
      ov::core::audio::process_chunk(
          weak, generation,
          ov::audio::make_chunk(std::span<const float>(pending).subspan(used, ov::audio::kChunkSamples)));
      used += ov::audio::kChunkSamples;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));

    block = (block + 1) % blocks;
    // A new take every minute of audio keeps the take buffer at a realistic size.
    if (++blocks_in_take == 6000) {
      pipeline->finish_take();
      generation = pipeline->begin_take();
      blocks_in_take = 0;
    }
  }
  benchmark::DoNotOptimize(forwarded);
  set_realtime(state, 0.01);
}
BENCHMARK(BM_AudioPath48kStereo)->ComputeStatistics("min", min_of);

}  // namespace
