#include "ov-core/audio/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::core::audio {
namespace {

using Samples = std::vector<std::int16_t>;

PipelineState fresh_state(std::uint8_t sensitivity = 3) {
  PipelineState s;
  set_gate_params(s, sensitivity);
  return s;
}

Bytes chunk_bytes(std::uint8_t fill = 0, std::size_t n = 640) { return Bytes(n, fill); }

// Runs one chunk of the given class through the gate and push_segment.
struct GateRun {
  PipelineState s = fresh_state();
  std::vector<PipelineEvent> events;

  GateDecision step(ChunkClass cls, std::uint8_t fill = 0) {
    GateDecision d = gate_chunk(s, chunk_bytes(fill), cls);
    GateDecision copy = d;
    push_segment(s, std::move(d), events);
    return copy;
  }
  std::size_t forwarded_bytes(const GateDecision& d) const {
    std::size_t n = 0;
    for (const auto& c : d.chunks) n += c.size();
    return n;
  }
};

TEST(GateParams, SensitivityScalesTheQuietThresholds) {
  struct Case {
    std::uint8_t sensitivity;
    double rms_min, rms_max, peak_min, peak_max, speech_factor;
  };
  const std::vector<Case> cases = {
      {1, 0.0009375, 0.0028125, 0.005, 0.0125, 2},
      {2, 0.001185, 0.003555, 0.00632, 0.0158, 2},
      {3, 0.0015, 0.0045, 0.008, 0.02, 2},
      {4, 0.0018975, 0.0056925, 0.01012, 0.0253, 2 / 1.265},
      {5, 0.0024, 0.0072, 0.0128, 0.032, 1.25},
      {0, 0.0015, 0.0045, 0.008, 0.02, 2},
      {7, 0.0015, 0.0045, 0.008, 0.02, 2},
  };
  for (const auto& c : cases) {
    const GateParams g = gate_params_for(c.sensitivity);
    SCOPED_TRACE(static_cast<int>(c.sensitivity));
    EXPECT_DOUBLE_EQ(g.quiet_rms_min, c.rms_min);
    EXPECT_DOUBLE_EQ(g.quiet_rms_max, c.rms_max);
    EXPECT_DOUBLE_EQ(g.quiet_peak_min, c.peak_min);
    EXPECT_DOUBLE_EQ(g.quiet_peak_max, c.peak_max);
    EXPECT_DOUBLE_EQ(g.speech_rms_factor, c.speech_factor);
    // The rest does not depend on the setting.
    EXPECT_EQ(g.pause_after_ms, 3000);
    EXPECT_EQ(g.preroll_ms, 500);
    EXPECT_EQ(g.max_hold_ms, 6000);
    EXPECT_EQ(g.resume_ms, 200);
    EXPECT_EQ(g.uncertain_ms, 200);
  }
}

// A ten-frame chunk (3200 samples) made of frames of the given kinds.
Samples frames(const std::string& kinds) {
  Samples out;
  for (char k : kinds) {
    const std::int16_t v = k == 's' ? 0 : k == 'S' ? 8000 : 200;  // silent, speech, in between
    out.insert(out.end(), 320, v);
  }
  return out;
}

TEST(ClassifyChunk, SharesOfSilentAndSpeechFramesDecide) {
  struct Case {
    std::string frames;
    ChunkClass expected;
  };
  const std::vector<Case> cases = {
      {"ssssssssSS", ChunkClass::Silent},     // 8 of 10 silent
      {"ssssSSSSSu", ChunkClass::Speech},     // 4 silent, 5 speech
      {"sssssssSSu", ChunkClass::Uncertain},  // 7 silent, 2 speech
      {"s", ChunkClass::Silent},
      {"S", ChunkClass::Speech},
  };
  for (const auto& c : cases) {
    PipelineState s = fresh_state();
    // A quiet history pins the noise floor at zero.
    s.frame_rms_history.assign(500, 0.0);
    EXPECT_EQ(classify_chunk(s, frames(c.frames)), c.expected) << c.frames;
  }
}

TEST(ClassifyChunk, FirstChunkIsMeasuredAgainstItsOwnLevel) {
  // A steady hum of 0.003 RMS: on its own it sets the noise floor, so its
  // quiet threshold is 2.5 × 0.003 limited to 0.0045 and the hum counts as
  // silence. Against a silent history the floor is 0 and the hum is above 0.0015.
  const Samples hum(320, 98);  // 98 / 32768 ≈ 0.003
  PipelineState first = fresh_state();
  EXPECT_EQ(classify_chunk(first, hum), ChunkClass::Silent);

  PipelineState after_silence = fresh_state();
  after_silence.frame_rms_history.assign(10, 0.0);
  EXPECT_NE(classify_chunk(after_silence, hum), ChunkClass::Silent);
}

TEST(ClassifyChunk, HistoryKeepsTheNewestTenSeconds) {
  PipelineState s = fresh_state();
  for (int i = 0; i < 499; ++i) classify_chunk(s, Samples(320, 0));
  classify_chunk(s, Samples(640, 16384));  // two frames of 0.5
  ASSERT_EQ(s.frame_rms_history.size(), 500u);
  EXPECT_EQ(s.frame_rms_history.front(), 0.0);
  EXPECT_DOUBLE_EQ(s.frame_rms_history.back(), 0.5);
  EXPECT_DOUBLE_EQ(s.frame_rms_history[498], 0.5);
}

TEST(GateChunk, TenUncertainChunksAreForwardedTogether) {
  GateRun run;
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(run.step(ChunkClass::Uncertain).chunks.empty()) << i;
  EXPECT_EQ(run.step(ChunkClass::Uncertain).chunks.size(), 10u);

  // A silent chunk breaks the run: nine, one silent, nine more are all held.
  GateRun broken;
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(broken.step(ChunkClass::Uncertain).chunks.empty());
  EXPECT_TRUE(broken.step(ChunkClass::Silent).chunks.empty());
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(broken.step(ChunkClass::Uncertain).chunks.empty());
  // Speech releases everything held, oldest first.
  auto d = broken.step(ChunkClass::Speech, 7);
  ASSERT_EQ(d.chunks.size(), 20u);
  EXPECT_EQ(d.chunks.back(), chunk_bytes(7));
}

TEST(GateChunk, PauseNeedsEnoughSilentShare) {
  // 22 uncertain chunks are held among silent ones without forming a run of ten.
  auto hold_mixed = [](GateRun& run, int uncertain) {
    for (int i = 0; i < uncertain; ++i) {
      EXPECT_TRUE(run.step(ChunkClass::Uncertain).chunks.empty());
      EXPECT_TRUE(run.step(ChunkClass::Silent).chunks.empty());
    }
  };
  {
    GateRun run;  // 128 silent of 150
    hold_mixed(run, 22);
    for (int i = 0; i < 105; ++i) EXPECT_TRUE(run.step(ChunkClass::Silent).chunks.empty());
    auto d = run.step(ChunkClass::Silent);
    EXPECT_EQ(d.pause_change, std::optional<bool>(true));
    EXPECT_TRUE(d.chunks.empty());
    EXPECT_EQ(run.s.held_bytes, 16000u);
    ASSERT_EQ(run.s.held_chunks.size(), 1u);
    EXPECT_EQ(run.s.held_chunks[0].size(), 16000u);
  }
  {
    GateRun run;  // 127 silent of 150: keeps holding
    hold_mixed(run, 23);
    for (int i = 0; i < 104; ++i) run.step(ChunkClass::Silent);
    EXPECT_EQ(run.s.held_bytes, 150u * 640);
    EXPECT_FALSE(run.s.gate_paused);
    // Later silent chunks raise the share; the fourth reaches 85 % (131 of 154).
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run.step(ChunkClass::Silent).pause_change.has_value());
    EXPECT_EQ(run.step(ChunkClass::Silent).pause_change, std::optional<bool>(true));
  }
  {
    GateRun run;  // never silent enough: 300 held chunks are forwarded without a pause
    for (int i = 0; i < 60; ++i) {
      run.step(ChunkClass::Uncertain);
      run.step(ChunkClass::Silent);
      run.step(ChunkClass::Silent);
      run.step(ChunkClass::Silent);
      auto d = run.step(ChunkClass::Silent);
      if (i < 59) {
        EXPECT_TRUE(d.chunks.empty()) << i;
      } else {
        EXPECT_EQ(d.chunks.size(), 300u);
        EXPECT_FALSE(d.pause_change.has_value());
      }
    }
    EXPECT_FALSE(run.s.gate_paused);
  }
}

TEST(GateChunk, ShortSoundDuringAPauseGoesOutWithoutEndingIt) {
  GateRun run;
  for (int i = 0; i < 150; ++i) run.step(ChunkClass::Silent);
  ASSERT_TRUE(run.s.paused);
  for (int i = 0; i < 20; ++i) run.step(ChunkClass::Silent);  // the pre-roll stays 500 ms
  EXPECT_EQ(run.s.held_bytes, 16000u);

  // A 100 ms cough, then silence: pre-roll, cough and the silent chunk go out.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(run.step(ChunkClass::Speech, 9).chunks.empty());
  auto d = run.step(ChunkClass::Silent);
  EXPECT_FALSE(d.pause_change.has_value());
  ASSERT_EQ(d.chunks.size(), 7u);
  EXPECT_EQ(d.chunks[0].size(), 16000u);
  EXPECT_EQ(d.chunks[1], chunk_bytes(9));
  EXPECT_TRUE(run.s.paused);
  EXPECT_EQ(run.s.held_bytes, 0u);
}

TEST(PushSegment, AppliesPauseChangeBeforeTheAudio) {
  PipelineState s = fresh_state();
  s.keep_alive_at = 42;
  std::vector<PipelineEvent> events;
  push_segment(s, GateDecision{{chunk_bytes(1, 4), chunk_bytes(2, 2)}, true}, events);
  EXPECT_TRUE(s.paused);
  EXPECT_FALSE(s.keep_alive_at.has_value());  // the next keep-alive goes out at once
  EXPECT_EQ(events, (std::vector<PipelineEvent>{{PipelineEvent::PauseChanged{true}},
                                                {PipelineEvent::Audio{chunk_bytes(1, 4)}},
                                                {PipelineEvent::Audio{chunk_bytes(2, 2)}}}));
  EXPECT_EQ(s.forwarded_audio, (Bytes{1, 1, 1, 1, 2, 2}));
}

}  // namespace
}  // namespace ov::core::audio
