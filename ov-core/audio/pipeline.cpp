#include "ov-core/audio/pipeline.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "ov-core/audio/gate.h"
#include "ov-core/log.h"

namespace ov::core::audio {
namespace {

constexpr std::string_view kTarget = "ov_core::audio::pipeline";
constexpr std::uint64_t kMeterBlock = 800;  // 50 ms
constexpr std::uint64_t kKeepAliveMs = 10'000;
constexpr double kClipLevel = 0.98;

Bytes to_le_bytes(std::span<const std::int16_t> samples) {
  Bytes bytes(samples.size() * 2);
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto v = static_cast<std::uint16_t>(samples[i]);
      bytes[2 * i] = static_cast<std::uint8_t>(v & 0xff);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return bytes;
}

// Level meter, clip runs and take statistics over one chunk. Returns the level
// of the last 50 ms block the chunk completed.
std::optional<double> meter_samples(PipelineState& s, std::span<const std::int16_t> samples) {
  std::optional<double> level;
  // Running sums in locals, added sample by sample in order as on the state.
  double sum_abs = s.sum_abs;
  double sum_squares = s.sum_squares;
  int peak_abs = 0;
  for (const std::int16_t sample : samples) {
    const int a = std::abs(static_cast<int>(sample));
    const double x = a * 0x1p-15;
    const double x2 = x * x;

    // A sample counts as clipped only inside a run of three or more.
    if (x >= kClipLevel) {
      ++s.clip_run;
      if (s.clip_run == 3) {
        s.clipped_count += 3;
      } else if (s.clip_run > 3) {
        s.clipped_count += 1;
      }
    } else {
      s.clip_run = 0;
    }

    s.block_sum_squares += x2;
    s.block_peak = std::max(s.block_peak, x);
    if (++s.block_count == kMeterBlock) {
      const double block_rms = std::sqrt(s.block_sum_squares / static_cast<double>(kMeterBlock));
      s.envelope = std::max(s.block_peak, 0.9 * s.envelope);
      const double target = std::min(std::max(0.01 / std::max(s.envelope, 0.0006), 0.7), 25.0);
      if (s.block_peak < 0.0004) {
        // Silence: drift back towards unity so the next word is not over-amplified.
        s.gain = 0.98 * s.gain + 0.02;
      } else {
        const double rate = target > s.gain ? 0.5 : 0.6;
        s.gain = s.gain + (target - s.gain) * rate;
      }
      double v = std::max(1.0 - std::exp(-15.0 * s.gain * s.block_peak), 1.0 - std::exp(-25.0 * s.gain * block_rms));
      v = std::min(std::max(v, 0.0), 1.0);
      level = v;
      s.block_sum_squares = 0;
      s.block_peak = 0;
      s.block_count = 0;
    }

    sum_abs += x;
    sum_squares += x2;
    peak_abs = std::max(peak_abs, a);
  }
  s.sum_abs = sum_abs;
  s.sum_squares = sum_squares;
  s.peak = std::max(s.peak, peak_abs * 0x1p-15);
  s.sample_count += samples.size();
  return level;
}

TakeStats stats_of(const PipelineState& s) {
  TakeStats t;
  t.peak = s.peak;
  if (s.sample_count > 0) {
    const auto n = static_cast<double>(s.sample_count);
    t.mean_level = s.sum_abs / n;
    t.rms = std::sqrt(s.sum_squares / n);
    t.clipped_fraction = static_cast<double>(s.clipped_count) / n;
  }
  return t;
}

}  // namespace

AudioPipeline::AudioPipeline(std::shared_ptr<CaptureObserver> observer, PauseSensitivity pause_sensitivity,
                             std::shared_ptr<runtime::Clock> clock)
    : observer_(std::move(observer)), pause_sensitivity_(std::move(pause_sensitivity)), clock_(std::move(clock)) {
  reset(state_);
}

void AudioPipeline::reset(PipelineState& s) {
  s.keep_alive_at.reset();
  s.last_take_stats.reset();
  Bytes().swap(s.take_audio);
  Bytes().swap(s.forwarded_audio);
  std::vector<Bytes>().swap(s.held_chunks);
  std::vector<double>().swap(s.frame_rms_history);
  set_gate_params(s, s.pause_sensitivity_value);
  s.held_bytes = 0;
  s.held_silent_bytes = 0;
  s.uncertain_run_bytes = 0;
  s.resume_bytes = 0;
  s.gate_paused = false;
  s.sum_abs = 0;
  s.peak = 0;
  s.sum_squares = 0;
  s.sample_count = 0;
  s.clipped_count = 0;
  s.block_sum_squares = 0;
  s.block_peak = 0;
  s.block_count = 0;
  s.clip_run = 0;
  s.gain = 1.0;
  s.envelope = 0;
  s.active = false;
  s.overflow_warned = false;
  s.paused = false;
}

AudioPipeline::FinishResult AudioPipeline::finish(PipelineState& s) {
  FinishResult result;
  if (!s.active) return result;
  s.active = false;

  // Whatever the gate holds goes out now; an ongoing pause ends.
  GateDecision flushed;
  flush_held(s, flushed);
  s.frame_rms_history.clear();
  if (s.gate_paused) flushed.pause_change = false;
  s.gate_paused = false;
  push_segment(s, std::move(flushed), result.events);

  s.gain = 1.0;
  s.envelope = 0;
  Bytes audio = std::move(s.take_audio);
  s.take_audio.clear();
  s.last_take_stats = stats_of(s);
  Bytes forwarded = std::move(s.forwarded_audio);
  s.forwarded_audio.clear();

  if (audio.empty()) {
    log::warn(kTarget, "Recording stopped with no audio captured [E-AUD-13]");
    return result;
  }
  // Handed back as recorded, not copied to fit: the stop waits for this, and
  // a long take's copy would grow with the take. The room left over is
  // mostly pages never written, which are not resident.
  result.take = Take{std::move(audio), std::move(forwarded), s.peak < 0.001};
  return result;
}

std::uint64_t AudioPipeline::begin_take() {
  const std::uint64_t g = generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  stall_reported.store(false, std::memory_order_release);
  auto state = lock_state();
  reset(*state);
  // Room for the longest take up front, so that no take ever moves its
  // audio: a move copies megabytes on the capture thread, and a stop that
  // comes just then waits for it. A block this large is mapped on its own
  // and the system backs only the pages written, so the reservation costs
  // address space, not memory.
  state->take_audio.reserve(kMaxBufferBytes);
  state->forwarded_audio.reserve(kMaxBufferBytes);
  state->active = true;
  return g;
}

std::optional<Take> AudioPipeline::finish_take() {
  FinishResult result;
  {
    auto state = lock_state();
    result = finish(*state);
  }
  dispatch_pipeline_events(*this, std::move(result.events));
  generation.fetch_add(1, std::memory_order_acq_rel);
  if (observer_) observer_->on_level(0.0);
  return std::move(result.take);
}

void AudioPipeline::stop_take() {
  generation.fetch_add(1, std::memory_order_acq_rel);
  auto state = lock_state();
  reset(*state);
}

bool AudioPipeline::claim_stall_report(std::uint64_t take_generation) {
  if (generation.load(std::memory_order_acquire) != take_generation) return false;
  return !stall_reported.exchange(true, std::memory_order_acq_rel);
}

void AudioPipeline::set_live_sink(LiveSink sink) {
  LiveSink old;
  {
    std::lock_guard lock(sink_mutex_);
    old = std::exchange(live_sink_, std::move(sink));
  }
  // The old sink is destroyed outside the lock: it may own an upload.
}

void AudioPipeline::forward_to_live_sink(LiveSinkMessage message) {
  std::lock_guard lock(sink_mutex_);
  if (live_sink_) live_sink_(std::move(message));
}

std::optional<TakeStats> AudioPipeline::take_stats() {
  auto state = lock_state();
  return state->last_take_stats;
}

std::uint64_t AudioPipeline::steady_ms() const {
  const auto since_start = clock_->now().time_since_epoch();
  if (since_start.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

void process_chunk(const std::weak_ptr<AudioPipeline>& weak, std::uint64_t generation,
                   std::vector<std::int16_t> chunk) {
  const auto pipeline = weak.lock();
  if (!pipeline) return;
  if (pipeline->generation.load(std::memory_order_acquire) != generation) return;

  Bytes bytes = to_le_bytes(chunk);
  std::vector<PipelineEvent> events;
  {
    auto state = pipeline->lock_state();
    PipelineState& s = *state;
    const std::uint8_t sensitivity = pipeline->pause_sensitivity_ ? pipeline->pause_sensitivity_() : 3;
    s.pause_sensitivity_value = sensitivity;
    set_gate_params(s, sensitivity);
    const std::uint64_t now_ms = pipeline->steady_ms();

    if (s.active) {
      const std::optional<double> level = meter_samples(s, chunk);

      if (s.take_audio.size() + bytes.size() <= kMaxBufferBytes) {
        s.take_audio.insert(s.take_audio.end(), bytes.begin(), bytes.end());
      } else if (!s.overflow_warned) {
        s.overflow_warned = true;
        log::warn(kTarget, "Recording reached maximum length for local buffer; later audio not kept locally [E-AUD-12]");
      }

      if (level) events.emplace_back(PipelineEvent::Level{*level});
      if (!chunk.empty()) {
        const ChunkClass cls = classify_chunk(s, chunk);
        push_segment(s, gate_chunk(s, std::move(bytes), cls), events);
      }

      if (s.paused) {
        const std::uint64_t since =
            s.keep_alive_at ? (now_ms >= *s.keep_alive_at ? now_ms - *s.keep_alive_at : 0) : 0;
        if (!s.keep_alive_at || since >= kKeepAliveMs) {
          s.keep_alive_at = now_ms;
          events.emplace_back(PipelineEvent::KeepAlive{});
        }
      }
    }
  }
  dispatch_pipeline_events(*pipeline, std::move(events));
}

void dispatch_pipeline_events(AudioPipeline& pipeline, std::vector<PipelineEvent> events) {
  CaptureObserver* observer = pipeline.observer();
  for (auto& event : events) {
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PipelineEvent::Level>) {
            if (observer) observer->on_level(e.level);
          } else if constexpr (std::is_same_v<E, PipelineEvent::PauseChanged>) {
            if (observer) observer->on_paused(e.paused);
          } else if constexpr (std::is_same_v<E, PipelineEvent::Audio>) {
            pipeline.forward_to_live_sink(LiveSinkMessage::Audio{std::move(e.bytes)});
          } else {
            pipeline.forward_to_live_sink(LiveSinkMessage::KeepAlive{});
          }
        },
        event.value);
  }
}

}  // namespace ov::core::audio
