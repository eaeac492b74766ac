// Live upload throughput into the loopback dev service: 20 ms blocks of 16 kHz
// 16-bit mono audio pushed as fast as the upload takes them (the backlog kept
// under 1 MiB, as a live take never comes near its limit), through the chunked
// request body, until the answer is in. "x_realtime" is the audio rate carried
// as a multiple of the 32,000 bytes per second that a take produces.

#include <benchmark/benchmark.h>

#include <thread>

#include "ov-backend/testing/loopback_client.h"
#include "ov-backend/transcription.h"

namespace {

using namespace ov::backend;
using namespace std::chrono_literals;

constexpr size_t kBlockBytes = 640;  // 20 ms
constexpr size_t kBytesPerSecond = 32'000;

ov::backend::testing::LoopbackClient& env() {
  static auto* e = [] {
    auto* made = new ov::backend::testing::LoopbackClient();
    fetch_transcribe_ticket(made->client->tickets);
    return made;
  }();
  return *e;
}

void BM_LiveUpload(benchmark::State& state) {
  auto& e = env();
  const size_t seconds = static_cast<size_t>(state.range(0));
  const size_t blocks = seconds * kBytesPerSecond / kBlockBytes;
  AudioBytes block(kBlockBytes);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 31);
  const TranscribeOptions options{.sample_rate = 16000};

  for (auto _ : state) {
    auto upload = start_live_upload(e.client, options);
    for (size_t i = 0; i < blocks; ++i) {
      while (upload->queued() > 1024 * 1024) std::this_thread::yield();
      // A fresh buffer per block, as the capture hands each one over.
      push_chunk(*upload, AudioBytes(block));
    }
    auto outcome = await_live_upload(*upload, 120s);
    if (!outcome || outcome->kind != TranscriptionReply::Kind::Transcribed) {
      state.SkipWithError("upload failed");
      break;
    }
  }
  const double audio_seconds = static_cast<double>(state.iterations()) * static_cast<double>(seconds);
  state.SetBytesProcessed(static_cast<int64_t>(audio_seconds * kBytesPerSecond));
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
}
// A short dictation, a long one, and one near the 300 s cap.
BENCHMARK(BM_LiveUpload)->Arg(10)->Arg(60)->Arg(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
