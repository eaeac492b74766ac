#pragma once
// Value types shared by the pause gate and the audio pipeline. All audio here is
// 16 kHz mono 16-bit signed PCM; as bytes, little-endian, 32,000 per second.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ov::core::audio {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kSampleRate = 16000;
inline constexpr std::size_t kBytesPerSecond = 32000;
// Cap of the whole-take and forwarded buffers (64 MiB, about 35 minutes).
inline constexpr std::size_t kMaxBufferBytes = 67'108'864;

// One output of the pipeline step, in the order a chunk produces them:
// at most one Level, at most one PauseChanged, any number of Audio, at most one KeepAlive.
struct PipelineEvent {
  struct PauseChanged {
    bool paused;
    bool operator==(const PauseChanged&) const = default;
  };
  struct Audio {
    Bytes bytes;
    bool operator==(const Audio&) const = default;
  };
  struct Level {
    double level;
    bool operator==(const Level&) const = default;
  };
  struct KeepAlive {
    bool operator==(const KeepAlive&) const = default;
  };
  using Value = std::variant<PauseChanged, Audio, Level, KeepAlive>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  PipelineEvent(T&& alternative) : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  Value value;
  bool operator==(const PipelineEvent&) const = default;
};

// What the live-upload sink receives.
struct LiveSinkMessage {
  struct Audio {
    Bytes bytes;
    bool operator==(const Audio&) const = default;
  };
  struct KeepAlive {
    bool operator==(const KeepAlive&) const = default;
  };
  using Value = std::variant<Audio, KeepAlive>;

  template <class T>
    requires std::is_constructible_v<Value, T&&>
  LiveSinkMessage(T&& alternative) : value(std::forward<T>(alternative)) {}  // NOLINT: implicit by design

  Value value;
  bool operator==(const LiveSinkMessage&) const = default;
};

struct TakeStats {
  double mean_level = 0;
  double peak = 0;
  double rms = 0;
  double clipped_fraction = 0;
  bool operator==(const TakeStats&) const = default;
};

// What finishing a take hands back.
struct Take {
  Bytes audio;      // the whole take
  Bytes forwarded;  // the gated audio, including what the finish flushed
  bool silent = false;
};

// The 21 pause-gate settings; see gate.h for how they are chosen.
struct GateParams {
  double pause_after_ms;
  double preroll_ms;
  double frame_ms;
  double noise_window_ms;
  double noise_percentile;
  double quiet_rms_factor;
  double quiet_peak_factor;
  double quiet_rms_min;
  double quiet_rms_max;
  double quiet_peak_min;
  double quiet_peak_max;
  double silent_chunk_ratio;
  double pause_silent_ratio;
  double speech_rms_factor;
  double speech_rms_floor;
  double speech_peak;
  double speech_rms_floor_peak;
  double speech_chunk_ratio;
  double uncertain_ms;
  double max_hold_ms;
  double resume_ms;
  bool operator==(const GateParams&) const = default;
};

// Per-take state of the pipeline, guarded by the pipeline's state lock. The
// gate keeps no state of its own: its counters and held audio live here too.
struct PipelineState {
  std::optional<std::uint64_t> keep_alive_at;  // steady-clock ms of the last keep-alive in this pause
  std::optional<TakeStats> last_take_stats;
  Bytes take_audio;
  Bytes forwarded_audio;
  std::vector<Bytes> held_chunks;
  std::vector<double> frame_rms_history;
  GateParams gate{};
  std::uint64_t held_bytes = 0;
  std::uint64_t held_silent_bytes = 0;
  std::uint64_t uncertain_run_bytes = 0;
  std::uint64_t resume_bytes = 0;
  bool gate_paused = false;
  double sum_abs = 0;
  double peak = 0;
  double sum_squares = 0;
  std::uint64_t sample_count = 0;
  std::uint64_t clipped_count = 0;
  double block_sum_squares = 0;
  double block_peak = 0;
  std::uint64_t block_count = 0;
  std::uint32_t clip_run = 0;
  double gain = 1.0;
  double envelope = 0;
  bool active = false;
  bool overflow_warned = false;
  bool paused = false;
  std::uint8_t pause_sensitivity_value = 3;

  // Working storage of the gate's noise-floor selection, kept to avoid an
  // allocation per chunk; carries no meaning between chunks.
  std::vector<double> scratch;
};

}  // namespace ov::core::audio
