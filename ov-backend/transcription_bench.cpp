// Live upload throughput into the loopback dev service: 20 ms blocks of 16 kHz
// 16-bit mono audio pushed as fast as the upload takes them (the backlog kept
// under 1 MiB, as a live take never comes near its limit), through the chunked
// request body, until the answer is in. "x_realtime" is the audio rate carried
// as a multiple of the 32,000 bytes per second that a take produces.

#include <benchmark/benchmark.h>

#include <thread>

#include "ov-backend/testing/keychain_secret_store.h"
#include "ov-backend/testing/temp_dir.h"
#include "ov-backend/transcription.h"
#include "ov-os/sim/sim_keychain.h"
#include "tools/dev-service/dev_service.h"

namespace {

using namespace ov::backend;
using namespace std::chrono_literals;

constexpr size_t kBlockBytes = 640;  // 20 ms
constexpr size_t kBytesPerSecond = 32'000;

struct Env {
  ov::dev_service::DevService service{ov::dev_service::Options{.max_logged_requests = 4}};
  testing::TempDir dir;
  std::shared_ptr<ov::core::runtime::Runtime> runtime =
      std::make_shared<ov::core::runtime::Runtime>(ov::core::runtime::SystemClock::instance(), 4, 16);
  std::shared_ptr<BackendClient> client;

  Env() {
    if (!service.start()) std::abort();
    auto created = BackendClient::create(BackendClient::Options{
        .config = BackendConfig{service.base_url(), service.base_url(), service.anon_key(), true},
        .app_version = "1.0.0",
        .device_id = std::string("0d4c5d1e-8a7b-4c3d-9e2f-112233445566"),
        .data_dir = dir.path() / "orvane",
        .secrets = std::make_shared<testing::KeychainSecretStore>(std::make_shared<ov::os::sim::SimKeychain>()),
        .runtime = runtime,
    });
    if (!created) std::abort();
    client = *created;
    auto answer = service.sign_in("bench@example.com").answer;
    set_session(*client->auth, *parse_token_response(answer, runtime->clock().wall_now()));
    fetch_transcribe_ticket(client->tickets);
  }
};

Env& env() {
  static Env* e = new Env();
  return *e;
}

void BM_LiveUpload(benchmark::State& state) {
  Env& e = env();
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
