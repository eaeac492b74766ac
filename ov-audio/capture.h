#pragma once
// The capture thread of an open microphone stream ("ov-audio"): it receives the
// device's mono f32 blocks over the capture channel, resamples them to 16 kHz,
// converts to 16-bit and cuts 320-sample (20 ms) chunks for the chunk handler.
// It also reports a microphone that stops delivering: a stream error at once,
// eight seconds without audio once per silent spell. On Stop it flushes the
// resampler and the last partial chunk, so a take loses nothing at its end.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/clock.h"

namespace ov::audio {

struct CaptureMessage {
  struct Data {
    std::vector<float> samples;  // mono, at the stream's rate
  };
  struct Error {
    std::string text;
  };
  struct Stop {};
  std::variant<Data, Error, Stop> value;
};

using CaptureChannel = core::runtime::Channel<CaptureMessage>;
using Chunk = std::vector<std::int16_t>;
using ChunkHandler = std::function<void(Chunk)>;
using StallHandler = std::function<void(const std::string& reason)>;

inline constexpr std::size_t kChunkSamples = 320;
inline constexpr std::uint32_t kTargetRate = 16000;
inline constexpr core::runtime::Duration kStallTimeout = std::chrono::seconds(8);

// A sending end of a capture channel. Copies share one registration; when the
// last copy is gone the channel closes, which the capture thread takes as the
// end of capture (the stream and its callbacks each hold a copy).
class CaptureSender {
 public:
  explicit CaptureSender(std::shared_ptr<CaptureChannel> channel);
  // False when the capture thread has ended; the message is dropped.
  bool send(CaptureMessage message) const;

 private:
  struct Registration;
  std::shared_ptr<CaptureChannel> channel_;
  std::shared_ptr<Registration> registration_;
};

// Clamps to [-1, 1], scales by 32767 and truncates toward zero; NaN gives 0.
std::int16_t to_pcm16(float sample);
// A chunk of the given samples, each converted with to_pcm16.
Chunk make_chunk(std::span<const float> samples);

// The reason handed to on_stall after eight seconds without audio.
std::string stall_timeout_reason();
// The reason handed to on_stall when the stream has no usable sample rate.
std::string invalid_rate_reason(std::uint32_t rate);

// The body of the capture thread; returns when capture ends (Stop, or the
// channel closed). A `rate` of 0 cannot be resampled: the stream is reported
// as failed through on_stall, its blocks are dropped and no chunk is produced.
void capture_thread(std::shared_ptr<CaptureChannel> channel, ChunkHandler on_chunk, StallHandler on_stall,
                    std::uint32_t rate, std::shared_ptr<core::runtime::Clock> clock);

// Starts capture_thread on a thread named "ov-audio".
std::thread spawn_capture_thread(std::shared_ptr<CaptureChannel> channel, ChunkHandler on_chunk,
                                 StallHandler on_stall, std::uint32_t rate,
                                 std::shared_ptr<core::runtime::Clock> clock);

}  // namespace ov::audio
