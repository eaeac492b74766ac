#include "ov-core/audio/pipeline.h"

#include "ov-core/audio/gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "ov-core/runtime/clock.h"
#include "ov-core/testing/log_capture.h"

namespace ov::core::audio {
namespace {

using namespace std::chrono_literals;
using Samples = std::vector<std::int16_t>;

// Everything the pipeline hands out, observer calls and sink messages alike,
// on one timeline: "level", "paused", "resumed", "audio <bytes>", "keepalive".
class Timeline final : public CaptureObserver {
 public:
  void on_level(double level) override {
    std::lock_guard lock(mutex_);
    levels_.push_back(level);
    entries_.push_back("level");
  }
  void on_paused(bool paused) override { add(paused ? "paused" : "resumed"); }
  void on_stalled() override { add("stalled"); }
  void sink(const LiveSinkMessage& m) {
    if (auto* audio = std::get_if<LiveSinkMessage::Audio>(&m.value)) {
      add("audio " + std::to_string(audio->bytes.size()));
    } else {
      add("keepalive");
    }
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }
  std::vector<double> levels() {
    std::lock_guard lock(mutex_);
    return levels_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<double> levels_;
};

std::vector<std::string> without_levels(std::vector<std::string> v) {
  std::erase(v, "level");
  return v;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pipeline = std::make_shared<AudioPipeline>(
        timeline, [this] { return sensitivity; }, clock);
    pipeline->set_live_sink([this](LiveSinkMessage m) { timeline->sink(m); });
    generation = pipeline->begin_take();
    timeline->take();
  }

  std::vector<std::string> feed(Samples chunk) {
    process_chunk(pipeline, generation, std::move(chunk));
    return timeline->take();
  }
  std::vector<std::string> feed_constant(std::int16_t value, std::size_t n = 320) {
    return feed(Samples(n, value));
  }

  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  std::uint8_t sensitivity = 3;
  std::shared_ptr<AudioPipeline> pipeline;
  std::uint64_t generation = 0;
};

TEST_F(PipelineTest, PauseHoldsSilenceBackAndSpeechReleasesThePreroll) {
  for (int i = 1; i < 150; ++i) {
    EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{}) << "zero chunk " << i;
  }
  EXPECT_EQ(without_levels(feed_constant(0)), (std::vector<std::string>{"paused", "keepalive"}));

  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(without_levels(feed_constant(8000)), std::vector<std::string>{}) << "speech chunk " << i;
  }
  std::vector<std::string> resumed = {"resumed", "audio 16000"};
  resumed.insert(resumed.end(), 10, "audio 640");
  EXPECT_EQ(without_levels(feed_constant(8000)), resumed);

  // A new pause: keep-alives go out when it starts and every 10 s after that.
  for (int i = 1; i < 150; ++i) feed_constant(0);
  EXPECT_EQ(without_levels(feed_constant(0)), (std::vector<std::string>{"paused", "keepalive"}));
  clock->advance(9999ms);
  EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{});
  clock->advance(1ms);
  EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{"keepalive"});
  clock->advance(10000ms);
  EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{"keepalive"});

  // Finishing while paused ends the pause before the held pre-roll goes out,
  // and the bars fall to zero last.
  auto take = pipeline->finish_take();
  EXPECT_EQ(timeline->take(), (std::vector<std::string>{"resumed", "audio 16000", "level"}));
  EXPECT_EQ(timeline->levels().back(), 0.0);
  ASSERT_TRUE(take.has_value());
  EXPECT_FALSE(take->silent);
  EXPECT_EQ(take->audio.size(), (150 + 10 + 150 + 3) * 640u);
  EXPECT_EQ(take->forwarded.size(), 16000u + 6400u + 16000u);
  // The forwarded audio is the speech with its pre-roll, byte for byte.
  const Bytes speech_sample = {0x40, 0x1f};  // 8000, little-endian
  EXPECT_EQ(Bytes(take->forwarded.begin() + 16000, take->forwarded.begin() + 16002), speech_sample);
  EXPECT_EQ(take->forwarded[15999], 0);
}

// The live upload times out without keep-alives, so they follow elapsed time,
// not the wall clock: setting it back an hour must not stop them, and setting
// it forward must not send one early.
TEST_F(PipelineTest, KeepAlivesFollowElapsedTimeWhenTheWallClockJumps) {
  for (int i = 1; i < 150; ++i) feed_constant(0);
  EXPECT_EQ(without_levels(feed_constant(0)), (std::vector<std::string>{"paused", "keepalive"}));

  clock->set_wall_time(clock->wall_now() - 1h);
  clock->advance(10000ms);
  EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{"keepalive"});
  clock->advance(10000ms);
  EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{"keepalive"});

  clock->set_wall_time(clock->wall_now() + 1h);
  clock->advance(5000ms);
  EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{});
  clock->advance(5000ms);
  EXPECT_EQ(without_levels(feed_constant(0)), std::vector<std::string>{"keepalive"});
}

TEST_F(PipelineTest, FirstLevelComesWithTheChunkThatCompletes50Milliseconds) {
  std::vector<int> chunks_with_level;
  for (int i = 1; i <= 10; ++i) {
    auto events = feed_constant(3000);
    const auto levels = std::count(events.begin(), events.end(), "level");
    EXPECT_LE(levels, 1);
    if (levels > 0) {
      chunks_with_level.push_back(i);
      EXPECT_EQ(events.front(), "level");  // Level leads a chunk's events
    }
  }
  // Blocks end at samples 800, 1600, 2400 and 3200.
  EXPECT_EQ(chunks_with_level, (std::vector<int>{3, 5, 8, 10}));
}

TEST_F(PipelineTest, AutomaticGainLiftsQuietInputAndRelaxesInSilence) {
  for (int i = 0; i < 40; ++i) feed_constant(66);  // about 0.002 of full scale
  const auto levels = timeline->levels();
  ASSERT_GE(levels.size(), 10u);
  EXPECT_LT(levels.front(), levels.back());
  EXPECT_GT(levels.back(), 0.2);  // without gain this input would show about 0.05

  const double gain_before = pipeline->lock_state()->gain;
  EXPECT_GT(gain_before, 4.0);
  for (int i = 0; i < 5; ++i) feed_constant(0, 160);  // exactly one 800-sample block
  EXPECT_DOUBLE_EQ(pipeline->lock_state()->gain, 0.98 * gain_before + 0.02);
}

TEST_F(PipelineTest, ClippedSamplesCountOnlyInRunsOfThree) {
  constexpr std::int16_t F = 32767;
  constexpr std::int16_t q = 100;
  struct Case {
    const char* name;
    std::vector<Samples> chunks;
    std::uint64_t clipped;
  };
  const std::vector<Case> cases = {
      {"run of two", {{F, F, q}}, 0},
      {"run of three", {{F, F, F, q}}, 3},
      {"run of five", {{q, F, F, F, F, F, q}}, 5},
      {"negative full scale counts", {{-32768, -32768, -32768}}, 3},
      {"two runs of two", {{F, F, q, F, F, q}}, 0},
      {"threshold: 0.98 of full scale and just below", {{32113, 32113, 32113, q, 32112, 32112, 32112}}, 3},
      {"run straddles chunks", {{q, F, F}, {F, q}}, 3},
      {"run of two then one across chunks", {{F, F}, {q, F}}, 0},
  };
  for (const auto& c : cases) {
    generation = pipeline->begin_take();
    std::uint64_t total = 0;
    for (const auto& chunk : c.chunks) {
      total += chunk.size();
      feed(chunk);
    }
    pipeline->finish_take();
    const auto stats = pipeline->take_stats();
    ASSERT_TRUE(stats.has_value()) << c.name;
    EXPECT_EQ(std::llround(stats->clipped_fraction * static_cast<double>(total)), static_cast<long long>(c.clipped))
        << c.name;
  }
}

TEST_F(PipelineTest, TakeStatisticsCoverEverySample) {
  feed({16384, -16384, 0, 0});
  auto take = pipeline->finish_take();
  ASSERT_TRUE(take.has_value());
  EXPECT_EQ(take->audio, (Bytes{0x00, 0x40, 0x00, 0xc0, 0, 0, 0, 0}));
  const auto stats = pipeline->take_stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_DOUBLE_EQ(stats->mean_level, 0.25);
  EXPECT_DOUBLE_EQ(stats->peak, 0.5);
  EXPECT_DOUBLE_EQ(stats->rms, std::sqrt(0.125));
  EXPECT_EQ(stats->clipped_fraction, 0.0);

  // The next take starts clean.
  pipeline->begin_take();
  EXPECT_FALSE(pipeline->take_stats().has_value());
}

TEST_F(PipelineTest, QuietTakeIsMarkedSilent) {
  feed_constant(20);  // below 0.001 of full scale
  auto take = pipeline->finish_take();
  ASSERT_TRUE(take.has_value());
  EXPECT_TRUE(take->silent);
}

TEST_F(PipelineTest, FinishWithoutAudioGivesNoTakeButZeroStatistics) {
  testing::LogCapture logs;
  EXPECT_FALSE(pipeline->finish_take().has_value());
  EXPECT_TRUE(logs.contains("Recording stopped with no audio captured [E-AUD-13]"));
  EXPECT_EQ(pipeline->take_stats(), TakeStats{});
  // A second finish has nothing left to finish.
  EXPECT_FALSE(pipeline->finish_take().has_value());
  EXPECT_EQ(logs.count_containing("E-AUD-13"), 1u);
}

TEST_F(PipelineTest, StaleAndLateChunksChangeNothing) {
  feed_constant(8000);
  const auto before = pipeline->lock_state()->take_audio.size();

  process_chunk(pipeline, generation - 1, Samples(320, 8000));
  EXPECT_EQ(timeline->take(), std::vector<std::string>{});
  EXPECT_EQ(pipeline->lock_state()->take_audio.size(), before);

  // After a stop the take's own generation is stale too, and nothing held goes out.
  pipeline->stop_take();
  process_chunk(pipeline, generation, Samples(320, 8000));
  EXPECT_EQ(timeline->take(), std::vector<std::string>{});
  EXPECT_TRUE(pipeline->lock_state()->take_audio.empty());

  // A chunk that passed the generation check just before the stop finds the
  // take inactive: only the sensitivity is taken up.
  sensitivity = 5;
  process_chunk(pipeline, pipeline->generation.load(), Samples(320, 8000));
  EXPECT_EQ(timeline->take(), std::vector<std::string>{});
  auto state = pipeline->lock_state();
  EXPECT_TRUE(state->take_audio.empty());
  EXPECT_EQ(state->pause_sensitivity_value, 5);
  EXPECT_EQ(state->gate, gate_params_for(5));

  // A pipeline that is gone drops chunks.
  std::weak_ptr<AudioPipeline> gone;
  process_chunk(gone, 0, Samples(320, 8000));
}

TEST_F(PipelineTest, StallIsReportedOncePerTake) {
  EXPECT_FALSE(pipeline->claim_stall_report(generation - 1));  // an older take's thread
  EXPECT_TRUE(pipeline->claim_stall_report(generation));
  EXPECT_FALSE(pipeline->claim_stall_report(generation));
  EXPECT_TRUE(pipeline->stall_reported.load());

  const auto next = pipeline->begin_take();
  EXPECT_FALSE(pipeline->stall_reported.load());
  EXPECT_FALSE(pipeline->claim_stall_report(generation));
  EXPECT_TRUE(pipeline->claim_stall_report(next));
}

// Observer and sink calls may take the state lock themselves (through the
// pipeline or the settings), so they must run after it is released.
TEST(PipelineDispatch, ObserverAndSinkRunWithoutTheStateLock) {
  struct Probe final : CaptureObserver {
    AudioPipeline* pipeline = nullptr;
    std::vector<bool> lock_was_free;
    std::vector<std::thread> attempts;
    void check() {
      // From another thread, so a held lock shows as a timeout, not a deadlock;
      // the attempt finishes once the lock is free and is joined at the end.
      auto done = std::make_shared<std::promise<void>>();
      auto ready = done->get_future();
      attempts.emplace_back([p = pipeline, done] {
        p->take_stats();
        done->set_value();
      });
      lock_was_free.push_back(ready.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    }
    void on_level(double) override { check(); }
    void on_paused(bool) override { check(); }
    void on_stalled() override {}
  };
  auto probe = std::make_shared<Probe>();
  auto pipeline = std::make_shared<AudioPipeline>(
      probe, [] { return std::uint8_t{3}; }, std::make_shared<runtime::ManualClock>());
  probe->pipeline = pipeline.get();
  pipeline->set_live_sink([&](const LiveSinkMessage&) { probe->check(); });
  const auto g = pipeline->begin_take();
  for (int i = 0; i < 150; ++i) process_chunk(pipeline, g, Samples(320, 0));  // levels, pause, keep-alive
  process_chunk(pipeline, g, Samples(3200, 8000));                            // resume and audio
  for (int i = 0; i < 150; ++i) process_chunk(pipeline, g, Samples(320, 0));  // paused again
  pipeline->finish_take();                                                     // flushed while paused
  for (auto& t : probe->attempts) t.join();
  ASSERT_GT(probe->lock_was_free.size(), 60u);
  EXPECT_EQ(std::count(probe->lock_was_free.begin(), probe->lock_was_free.end(), false), 0);
}

TEST_F(PipelineTest, LiveSinkCanBeClearedAndReplaced) {
  pipeline->set_live_sink({});
  EXPECT_EQ(feed_constant(8000), std::vector<std::string>{});  // audio dropped without a sink
  std::vector<std::size_t> received;
  pipeline->set_live_sink([&](LiveSinkMessage m) {
    received.push_back(std::get<LiveSinkMessage::Audio>(m.value).bytes.size());
  });
  feed_constant(8000);
  EXPECT_EQ(received, std::vector<std::size_t>{640});
}

TEST_F(PipelineTest, SensitivityIsReadForEveryChunk) {
  sensitivity = 1;
  feed_constant(0);
  EXPECT_EQ(pipeline->lock_state()->gate, gate_params_for(1));
  sensitivity = 4;
  feed_constant(0);
  EXPECT_EQ(pipeline->lock_state()->gate, gate_params_for(4));
  // A reset keeps the value last read.
  pipeline->begin_take();
  EXPECT_EQ(pipeline->lock_state()->gate, gate_params_for(4));
}

TEST_F(PipelineTest, FullTakeBufferWarnsOnceAndKeepsForwarding) {
  testing::LogCapture logs;
  pipeline->set_live_sink({});
  // Silence fills the buffer cheaply: the gate pauses and holds only its pre-roll.
  constexpr std::size_t kQuarter = kMaxBufferBytes / 8;  // samples in a quarter of the cap
  feed_constant(0, kQuarter - 1);
  for (int i = 0; i < 3; ++i) feed_constant(0, kQuarter);
  EXPECT_EQ(pipeline->lock_state()->take_audio.size(), kMaxBufferBytes - 2);

  std::size_t forwarded = 0;
  pipeline->set_live_sink([&](const LiveSinkMessage& m) {
    if (auto* audio = std::get_if<LiveSinkMessage::Audio>(&m.value)) forwarded += audio->bytes.size();
  });
  feed_constant(8000, 3200);  // 200 ms of speech does not fit but ends the pause
  feed_constant(8000, 3200);
  EXPECT_EQ(forwarded, 16000u + 6400u + 6400u);
  EXPECT_EQ(logs.count_containing("[E-AUD-12]"), 1u);
  EXPECT_TRUE(logs.contains(
      "Recording reached maximum length for local buffer; later audio not kept locally [E-AUD-12]"));

  feed_constant(8000, 1);  // a shorter chunk that still fits is kept
  EXPECT_EQ(pipeline->lock_state()->take_audio.size(), kMaxBufferBytes);
}

}  // namespace
}  // namespace ov::core::audio
