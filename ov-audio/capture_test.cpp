/*
 * Tests the capture path both inline and on its own thread. ToPcm16 covers sample conversion. The
 * CaptureLoop cases run capture_thread on the calling thread over messages queued before it
 * starts, so it returns once it reaches the Stop or the closed channel. The CaptureSender cases
 * check how sending ends behave around the thread's end. The fixture runs the real thread against
 * a manual clock and steps time to check the stall reports, while Collector gathers handler calls
 * under a mutex because the handlers run on the capture thread.
 */
#include "ov-audio/capture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "ov-core/audio/pipeline.h"
#include "ov-core/runtime/thread.h"

namespace ov::audio {
namespace {

using namespace std::chrono_literals;
using core::runtime::ManualClock;

TEST(ToPcm16, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Worked values: 0.5 × 32767 = 16383.5 truncates to 16383, and -1e-4 × 32767 = -3.2767 truncates
  // to -3. 1e-6 gives 0.03, so 0, and out-of-range or infinite inputs clamp to ±32767.
  for (const Case c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{1.5f, 32767}, Case{-7.0f, -32767},
                       Case{inf, 32767}, Case{-inf, -32767}, Case{std::numeric_limits<float>::quiet_NaN(), 0},
                       Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{0.0f, 0}, Case{1e-6f, 0}, Case{-1e-4f, -3}}) {
    EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
  }
}

// Collects what the capture loop hands out, safely across threads.
struct Collector {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Chunk> chunks;
  std::vector<std::string> stalls;
  std::vector<std::string> threads;

  // Records the calling thread's name with each chunk, so a test can check where the handler ran.
  ChunkHandler chunk_handler() {
    return [this](Chunk c) {
      std::lock_guard lock(mutex);
      threads.push_back(core::runtime::current_thread_name());
      chunks.push_back(std::move(c));
      changed.notify_all();
    };
  }
  StallHandler stall_handler() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      stalls.push_back(reason);
      changed.notify_all();
    };
  }
  // Copies only the sizes, under the lock, so a test can read them while the capture thread is
  // running.
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> out;
    for (auto& c : chunks) out.push_back(c.size());
    return out;
  }
  std::vector<std::string> stall_reasons() {
    std::lock_guard lock(mutex);
    return stalls;
  }
};

CaptureMessage data(std::size_t n, float value = 0.25f) { return {CaptureMessage::Data{std::vector<float>(n, value)}}; }

// Runs the loop to completion on the calling thread over messages queued up front.
std::vector<std::size_t> run_queued(std::uint32_t rate, const std::vector<CaptureMessage>& messages,
                                    bool stop = true) {
  auto channel = std::make_shared<CaptureChannel>();
  for (const auto& m : messages) channel->send(m);
  if (stop) {
    channel->send({CaptureMessage::Stop{}});
  } else {
    channel->close();
  }
  Collector c;
  // The manual clock never moves here, so no stall timeout can fire and only the queued messages
  // decide the result.
  capture_thread(channel, c.chunk_handler(), c.stall_handler(), rate, std::make_shared<ManualClock>());
  return c.sizes();
}

TEST(CaptureLoop, CutsChunksAndFlushesAtTheEnd) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::vector<std::size_t> blocks;
    std::vector<std::size_t> chunks;
  };
  // At 48 kHz, ten 480-sample blocks are 100 ms, or 4800 samples, which become 1600 at 16 kHz:
  // five full chunks. Three blocks are 1440 samples, giving 480 out: one chunk and a 160-sample
  // tail. At 16 kHz, 10 × 1600 = 16000 samples give 50 chunks.
  const std::vector<Case> cases = {
      {"16 kHz passes through", 16000, std::vector<std::size_t>(10, 1600), std::vector<std::size_t>(50, 320)},
      {"16 kHz short tail", 16000, {100}, {100}},
      {"16 kHz nothing pending", 16000, {640}, {320, 320}},
      {"48 kHz 100 ms", 48000, std::vector<std::size_t>(10, 480), {320, 320, 320, 320, 320}},
      {"48 kHz 30 ms", 48000, {480, 480, 480}, {320, 160}},
      {"no audio at all", 16000, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<CaptureMessage> messages;
    for (std::size_t n : c.blocks) messages.push_back(data(n));
    EXPECT_EQ(run_queued(c.rate, messages), c.chunks) << c.name;
    // The last sender going away ends capture like Stop does.
    EXPECT_EQ(run_queued(c.rate, messages, /*stop=*/false), c.chunks) << c.name << " (closed)";
  }
}

TEST(CaptureLoop, SamplesReachTheChunksConverted) {
  auto channel = std::make_shared<CaptureChannel>();
  channel->send({CaptureMessage::Data{{0.5f, -1.5f, std::numeric_limits<float>::quiet_NaN()}}});
  channel->send({CaptureMessage::Stop{}});
  Collector c;
  capture_thread(channel, c.chunk_handler(), c.stall_handler(), 16000, std::make_shared<ManualClock>());
  ASSERT_EQ(c.chunks.size(), 1u);
  // The three samples come out as one chunk: 0.5 becomes 16383, -1.5 clamps to -32767, and NaN
  // becomes 0.
  EXPECT_EQ(c.chunks[0], (Chunk{16383, -32767, 0}));
}

TEST(CaptureLoop, ZeroRateIsReportedAndEnds) {
  auto channel = std::make_shared<CaptureChannel>();
  channel->send(data(480));
  channel->close();
  Collector c;
  // With a rate of 0, the queued block is dropped and the only stall report is the invalid-rate
  // reason. The closed channel ends the drain.
  capture_thread(channel, c.chunk_handler(), c.stall_handler(), 0, std::make_shared<ManualClock>());
  EXPECT_TRUE(c.chunks.empty());
  EXPECT_EQ(c.stalls, std::vector<std::string>{invalid_rate_reason(0)});
}

// The capture thread bound to the pipeline step, as a capture session binds it.
TEST(CaptureLoop, FeedsThePipelineEveryChunkOfTheTake) {
  struct Quiet final : core::audio::CaptureObserver {
    void on_level(double) override {}
    void on_paused(bool) override {}
    void on_stalled() override {}
  };
  auto clock = std::make_shared<ManualClock>();
  auto pipeline = std::make_shared<core::audio::AudioPipeline>(
      std::make_shared<Quiet>(), [] { return std::uint8_t{3}; }, clock);
  // The take is begun before any chunk arrives; process_chunk gets its generation and a weak
  // pointer to the pipeline.
  const auto generation = pipeline->begin_take();
  std::weak_ptr<core::audio::AudioPipeline> weak = pipeline;

  auto channel = std::make_shared<CaptureChannel>();
  for (int i = 0; i < 10; ++i) channel->send(data(480, 0.5f));  // 100 ms at 48 kHz
  channel->send({CaptureMessage::Stop{}});
  capture_thread(
      channel, [&](Chunk c) { core::audio::process_chunk(weak, generation, std::move(c)); },
      [](const std::string&) {}, 48000, clock);

  auto take = pipeline->finish_take();
  ASSERT_TRUE(take.has_value());
  // 4800 input samples at 48 kHz become 1600 samples at 16 kHz, two bytes each. The count is exact
  // only because Stop flushes the resampler.
  EXPECT_EQ(take->audio.size(), 1600u * 2);
  // Past the kernel's start-up, the half-scale input arrives as half scale.
  std::int16_t sample;
  // Byte offset 800 is sample 400 of the take.
  std::memcpy(&sample, take->audio.data() + 800, sizeof sample);
  EXPECT_NEAR(sample, 16383, 2);
}

TEST(CaptureSender, SendsFailOnceTheCaptureThreadHasEnded) {
  // Both the normal loop and the zero-rate drain must leave the channel closed and empty when they
  // return.
  for (const std::uint32_t rate : {16000u, 0u}) {
    auto channel = std::make_shared<CaptureChannel>();
    CaptureSender sender(channel);
    EXPECT_TRUE(sender.send(data(320)));
    EXPECT_TRUE(sender.send({CaptureMessage::Stop{}}));
    EXPECT_TRUE(sender.send(data(320)));  // after the Stop: never handled
    Collector c;
    capture_thread(channel, c.chunk_handler(), c.stall_handler(), rate, std::make_shared<ManualClock>());
    EXPECT_FALSE(sender.send(data(320))) << rate;
    // The message queued after the Stop was released on exit rather than left in the queue.
    EXPECT_EQ(channel->size(), 0u) << rate;
  }
}

TEST(CaptureSender, LastSenderGoneClosesTheChannel) {
  auto channel = std::make_shared<CaptureChannel>();
  std::optional<CaptureSender> first(std::in_place, channel);
  // The copy shares the first sender's registration, so dropping one copy leaves the channel open.
  std::optional<CaptureSender> second = first;
  EXPECT_TRUE(second->send(data(1)));
  first.reset();
  EXPECT_FALSE(channel->closed());
  second.reset();
  EXPECT_TRUE(channel->closed());
}

// A capture thread on a manual clock, for the timing behaviour.
class CaptureThreadTest : public ::testing::Test {
 protected:
  // Waits until the thread is blocked on the clock, so later advances act on a thread already in
  // its wait.
  void start(std::uint32_t rate = 16000) {
    thread = spawn_capture_thread(channel, collector.chunk_handler(), collector.stall_handler(), rate, clock);
    ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
  }
  // Stop ends a thread that is still running. When a test has already joined the thread, the send
  // to the closed channel fails and there is nothing to join.
  void TearDown() override {
    channel->send({CaptureMessage::Stop{}});
    if (thread.joinable()) thread.join();
  }
  // Sends a message and returns once the thread has handled it and waits again.
  void send_and_settle(CaptureMessage m) {
    channel->send(std::move(m));
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Settled means the message has left the queue and the thread is blocked on the clock again.
    // The 10 s real-time limit keeps a stuck thread from hanging the test.
    while (!(channel->size() == 0 && clock->blocked_waiters() == 1)) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "capture thread did not settle";
      clock->wait_for_blocked_waiters(1, 1ms);
      std::this_thread::yield();
    }
  }
  // Moves time on and returns once the thread waits again.
  void advance(core::runtime::Duration d) {
    clock->advance(d);
    ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CaptureChannel> channel = std::make_shared<CaptureChannel>();
  Collector collector;
  std::thread thread;
};

TEST_F(CaptureThreadTest, SilentMicrophoneIsReportedOncePerSilentSpell) {
  start();
  const std::string timeout = "no audio from the microphone for 8s";
  EXPECT_EQ(stall_timeout_reason(), timeout);

  // The report comes exactly at the eight-second deadline: 7999 ms is not enough, and one more
  // millisecond is.
  advance(7999ms);
  EXPECT_TRUE(collector.stall_reasons().empty());
  advance(1ms);
  EXPECT_EQ(collector.stall_reasons(), std::vector<std::string>{timeout});
  advance(12s);  // 20 s of silence in all: still one report
  EXPECT_EQ(collector.stall_reasons().size(), 1u);

  // Audio that resumes and stops again is another spell.
  send_and_settle(data(320));
  // The data message cleared the report and restarted the wait, so eight more seconds give a
  // second report.
  advance(8s);
  EXPECT_EQ(collector.stall_reasons().size(), 2u);
}

TEST_F(CaptureThreadTest, EveryMessageStartsAFreshWait) {
  start();
  // Each message arrives a second before its deadline and restarts the wait, so 21 s pass without
  // a report. The report comes 8 s after the last message.
  advance(7s);
  send_and_settle(data(10));
  advance(7s);
  send_and_settle(data(10));
  advance(7s);
  EXPECT_TRUE(collector.stall_reasons().empty());
  advance(1s);
  EXPECT_EQ(collector.stall_reasons().size(), 1u);
}

TEST_F(CaptureThreadTest, StreamErrorsAreReportedAtOnceAndAudioGoesOn) {
  start();
  advance(8s);  // silence reported first
  send_and_settle({CaptureMessage::Error{"The requested audio device is not available."}});
  send_and_settle({CaptureMessage::Error{"again"}});
  send_and_settle(data(320));
  EXPECT_EQ(collector.stall_reasons(),
            (std::vector<std::string>{stall_timeout_reason(), "The requested audio device is not available.",
                                      "again"}));
  EXPECT_EQ(collector.sizes(), std::vector<std::size_t>{320});
  // An error does not clear the silence report; audio does.
  advance(8s);
  // The three earlier reasons plus a new timeout report, because the data message cleared the
  // flag.
  EXPECT_EQ(collector.stall_reasons().size(), 4u);
}

TEST_F(CaptureThreadTest, RunsOnTheAudioThreadAndFlushesOnStop) {
  start(48000);
  send_and_settle(data(480));
  send_and_settle(data(480));
  EXPECT_EQ(collector.sizes(), std::vector<std::size_t>{});  // 296 pending
  channel->send({CaptureMessage::Stop{}});
  thread.join();
  // Stop flushes the resampler, which completes the one chunk that 960 samples at 48 kHz make at
  // 16 kHz.
  EXPECT_EQ(collector.sizes(), std::vector<std::size_t>{320});
  // The chunk handler ran on the thread that spawn_capture_thread named.
  EXPECT_EQ(collector.threads, std::vector<std::string>{"ov-audio"});
}

}  // namespace
}  // namespace ov::audio
