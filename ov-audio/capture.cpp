/*
 * Turns device blocks at the stream's rate into 16 kHz 16-bit chunks on a dedicated thread.
 * Senders push Data, Error and Stop messages into a shared channel. capture_thread pulls them with
 * a stall deadline, resamples or copies each Data block into a pending buffer, and cuts whole
 * chunks from its front after each message. The sending side and the receiving thread both close
 * the channel when they go away, so neither end waits on a peer that is gone.
 */
#include "ov-audio/capture.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "ov-audio/resample.h"
#include "ov-core/runtime/thread.h"

namespace ov::audio {

// Held only through shared_ptr by CaptureSender copies, so its destructor runs once, when the last
// copy is gone. It closes the channel, and the capture thread's wait then ends with Closed.
struct CaptureSender::Registration {
  explicit Registration(std::shared_ptr<CaptureChannel> c) : channel(std::move(c)) {}
  ~Registration() { channel->close(); }
  std::shared_ptr<CaptureChannel> channel;
};

CaptureSender::CaptureSender(std::shared_ptr<CaptureChannel> channel)
    : channel_(channel), registration_(std::make_shared<Registration>(std::move(channel))) {}

// Returns the channel's own result; a refused message is not retried.
bool CaptureSender::send(CaptureMessage message) const { return channel_->send(std::move(message)); }

std::int16_t to_pcm16(float sample) {
  // Plain comparisons rather than fmin/fmax: they compile to selects, and a
  // NaN passes both untouched to be replaced below.
  float clamped = sample > 1.0f ? 1.0f : sample;
  clamped = clamped < -1.0f ? -1.0f : clamped;
  if (std::isnan(sample)) clamped = 0.0f;
  // |clamped × 32767| <= 32767, so truncation stays within range.
  return static_cast<std::int16_t>(clamped * 32767.0f);
}

Chunk make_chunk(std::span<const float> samples) {
  Chunk chunk(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) chunk[i] = to_pcm16(samples[i]);
  return chunk;
}

std::string stall_timeout_reason() {
  return fmt::format("no audio from the microphone for {}s",
                     std::chrono::duration_cast<std::chrono::seconds>(kStallTimeout).count());
}

std::string invalid_rate_reason(std::uint32_t rate) {
  return fmt::format("the microphone reported an unusable sample rate ({} Hz)", rate);
}

namespace {

// Cuts whole chunks off the front of `pending`.
void emit_chunks(std::vector<float>& pending, const ChunkHandler& on_chunk) {
  std::size_t offset = 0;
  while (pending.size() - offset >= kChunkSamples) {
    Chunk chunk = make_chunk(std::span<const float>(pending).subspan(offset, kChunkSamples));
    offset += kChunkSamples;
    on_chunk(std::move(chunk));
  }
  // One erase after the loop moves the remainder to the front once, however many chunks were cut.
  // For example, 700 pending samples give two chunks and leave 60.
  if (offset > 0) pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A stream without a usable rate: report it, then wait for its end.
void drain_failed_stream(CaptureChannel& channel, const StallHandler& on_stall, std::uint32_t rate) {
  on_stall(invalid_rate_reason(rate));
  // Data blocks are dropped unread and every Error text is passed on. The loop ends at Stop or
  // when recv returns nothing more.
  while (auto message = channel.recv()) {
    if (std::holds_alternative<CaptureMessage::Stop>(message->value)) return;
    if (auto* error = std::get_if<CaptureMessage::Error>(&message->value)) on_stall(error->text);
  }
}

}  // namespace

void capture_thread(std::shared_ptr<CaptureChannel> channel, ChunkHandler on_chunk, StallHandler on_stall,
                    std::uint32_t rate, std::shared_ptr<core::runtime::Clock> clock) {
  // The receiving end goes with the thread: later sends fail instead of
  // piling up, and whatever is still queued is released.
  struct ReleaseOnExit {
    CaptureChannel& channel;
    ~ReleaseOnExit() {
      channel.close();
      // Closing first makes later sends fail. The drain then frees messages still queued behind a
      // Stop, so the queue ends empty.
      while (channel.try_recv()) {
      }
    }
  } release{*channel};

  if (rate == 0) {
    drain_failed_stream(*channel, on_stall, rate);
    return;
  }
  std::optional<Resampler> resampler;
  // At exactly 16 kHz no resampler exists, and blocks are copied as they are.
  if (rate != kTargetRate) resampler.emplace(rate);
  std::vector<float> pending;
  pending.reserve(2 * kChunkSamples);
  bool silence_reported = false;

  for (;;) {
    // The deadline is taken afresh on every pass, so each message, and each timeout, starts a full
    // eight-second wait.
    auto received = channel->recv_until(*clock, clock->now() + kStallTimeout);
    if (!received) {
      // A closed channel ends capture as Stop does, including the flush below.
      if (received.error() == core::runtime::RecvError::Closed) break;
      // One report per silent spell; the next wait again lasts the full time.
      if (!silence_reported) {
        on_stall(stall_timeout_reason());
        silence_reported = true;
      }
      continue;
    }
    CaptureMessage& message = *received;
    if (std::holds_alternative<CaptureMessage::Stop>(message.value)) break;
    if (auto* data = std::get_if<CaptureMessage::Data>(&message.value)) {
      if (resampler) {
        resampler->process(data->samples, pending);
      } else {
        pending.insert(pending.end(), data->samples.begin(), data->samples.end());
      }
      // Only audio clears the report. An Error leaves it set, so silence that follows an error is
      // not reported again.
      silence_reported = false;
    } else if (auto* error = std::get_if<CaptureMessage::Error>(&message.value)) {
      on_stall(error->text);
    }
    // Runs after every message, errors included; fewer than 320 samples stay pending.
    emit_chunks(pending, on_chunk);
  }

  // Feeding half_width zeros pushes out the input samples the resampler is still holding back.
  if (resampler) {
    const std::vector<float> zeros(resampler->half_width(), 0.0f);
    resampler->process(zeros, pending);
  }
  // The tail here is shorter than 320 samples; when it is empty, no chunk is sent.
  if (!pending.empty()) on_chunk(make_chunk(pending));
}

std::thread spawn_capture_thread(std::shared_ptr<CaptureChannel> channel, ChunkHandler on_chunk,
                                 StallHandler on_stall, std::uint32_t rate,
                                 std::shared_ptr<core::runtime::Clock> clock) {
  // The lambda owns the channel, handlers and clock, so the caller's copies may go away while the
  // thread runs.
  return core::runtime::spawn_thread(
      "ov-audio", [channel = std::move(channel), on_chunk = std::move(on_chunk), on_stall = std::move(on_stall),
                   rate, clock = std::move(clock)]() mutable {
        capture_thread(std::move(channel), std::move(on_chunk), std::move(on_stall), rate, std::move(clock));
      });
}

}  // namespace ov::audio
