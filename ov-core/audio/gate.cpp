/*
 * Turns each audio chunk into frame levels, sorts it as silent, uncertain or speech against a
 * noise floor from recent history, and decides what to hold or forward. classify_chunk runs first
 * on a chunk's samples, gate_chunk then takes its bytes and class, and push_segment applies the
 * resulting decision. All of them share one PipelineState: the frame history, the held chunks with
 * their byte counters, and the paused flags. Byte sizes are turned into time at 32000 bytes per
 * second, and frames are cut at 16000 samples per second.
 */
#include "ov-core/audio/gate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace ov::core::audio {
namespace {

// At 32000 bytes per second, a 640-byte chunk is 20 ms.
double bytes_to_ms(std::uint64_t bytes) { return static_cast<double>(bytes) / 32000.0 * 1000.0; }

// Key whose signed order is the IEEE total order of the doubles. RMS values
// are never negative or NaN, but the selection must not depend on that.
std::int64_t total_order_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  // For a negative double the shifted sign mask flips every bit except the sign, so a larger
  // magnitude gives a smaller key; non-negative bits stay unchanged.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

}  // namespace

void flush_held(PipelineState& s, GateDecision& d) {
  // A moved-from vector is only valid, not guaranteed empty, so the clear is needed before new
  // chunks are pushed.
  d.chunks = std::move(s.held_chunks);
  s.held_chunks.clear();
  s.held_bytes = 0;
  s.held_silent_bytes = 0;
  s.uncertain_run_bytes = 0;
  s.resume_bytes = 0;
}

// Each setting is about 1.265 times the one below, so setting 3 sits at 1.0.
double sensitivity_multiplier(std::uint8_t pause_sensitivity) {
  switch (pause_sensitivity) {
    case 1: return 0.625;
    case 2: return 0.79;
    case 3: return 1.0;
    case 4: return 1.265;
    case 5: return 1.6;
    default: return 1.0;
  }
}

// Only the quiet limits follow m; the speech factor is min(2/m, 2), so it drops only above setting
// 3, to 1.25 at setting 5.
GateParams gate_params_for(std::uint8_t pause_sensitivity) {
  const double m = sensitivity_multiplier(pause_sensitivity);
  return GateParams{
      .pause_after_ms = 3000,
      .preroll_ms = 500,
      .frame_ms = 20,
      .noise_window_ms = 10000,
      .noise_percentile = 0.2,
      .quiet_rms_factor = 2.5,
      .quiet_peak_factor = 6.0,
      .quiet_rms_min = 0.0015 * m,
      .quiet_rms_max = 0.0045 * m,
      .quiet_peak_min = 0.008 * m,
      .quiet_peak_max = 0.02 * m,
      .silent_chunk_ratio = 0.8,
      .pause_silent_ratio = 0.85,
      .speech_rms_factor = std::min(2.0 / m, 2.0),
      .speech_rms_floor = 0.01,
      .speech_peak = 0.02,
      .speech_rms_floor_peak = 0.005,
      .speech_chunk_ratio = 0.5,
      .uncertain_ms = 200,
      .max_hold_ms = 6000,
      .resume_ms = 200,
  };
}

void set_gate_params(PipelineState& state, std::uint8_t pause_sensitivity) {
  state.gate = gate_params_for(pause_sensitivity);
}

ChunkClass classify_chunk(PipelineState& state, std::span<const std::int16_t> samples) {
  const GateParams& g = state.gate;
  const std::size_t n = samples.size();
  // At 20 ms and 16 kHz a frame is 320 samples, and frames rounds up: 640 samples make 2 frames
  // and 330 samples make 2, the last holding 10.
  const auto step = static_cast<std::size_t>(std::max(std::floor(g.frame_ms * 16000.0 / 1000.0 + 0.5), 1.0));
  const std::size_t frames = (n + step - 1) / step;

  // Frame levels; a chunk from the capture thread is one frame, a final chunk two.
  constexpr std::size_t kInline = 4;
  // Fixed arrays cover up to four frames without allocation; longer chunks use the vectors.
  double rms_inline[kInline];
  double peak_inline[kInline];
  std::vector<double> rms_heap;
  std::vector<double> peak_heap;
  double* frame_rms = rms_inline;
  double* frame_peaks = peak_inline;
  if (frames > kInline) {
    rms_heap.resize(frames);
    peak_heap.resize(frames);
    frame_rms = rms_heap.data();
    frame_peaks = peak_heap.data();
  }
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t begin = f * step;
    const std::size_t end = std::min(begin + step, n);
    double sum_sq = 0;
    int peak_abs = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const int a = std::abs(static_cast<int>(samples[i]));
      // Scaling by 1/32768 maps the absolute sample into 0..1; -32768 becomes exactly 1.0.
      const double x = a * 0x1p-15;
      sum_sq += x * x;
      peak_abs = std::max(peak_abs, a);
    }
    frame_rms[f] = std::sqrt(sum_sq / static_cast<double>(end - begin));
    frame_peaks[f] = peak_abs * 0x1p-15;
  }

  // Noise floor: a low percentile of the history followed by this chunk's frames.
  auto& all = state.scratch;
  // The chunk's own frames are included, so a first chunk with no history sets its own noise
  // floor.
  all.assign(state.frame_rms_history.begin(), state.frame_rms_history.end());
  all.insert(all.end(), frame_rms, frame_rms + frames);
  const std::size_t count = all.size();
  // With 500 history frames plus 1 new, index = floor(0.2 × 500) = 100.
  const auto index = static_cast<std::size_t>(std::floor(g.noise_percentile * static_cast<double>(count - 1)));
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(index), all.end(),
                   [](double a, double b) { return total_order_key(a) < total_order_key(b); });
  const double noise = all[index];

  // At setting 3, a noise of 0.003 gives 0.0075, which is clamped to 0.0045; speech_rms is then
  // max(0.01, 0.009) = 0.01.
  const double quiet_rms = std::min(std::max(g.quiet_rms_factor * noise, g.quiet_rms_min), g.quiet_rms_max);
  const double quiet_peak = std::min(std::max(g.quiet_peak_factor * noise, g.quiet_peak_min), g.quiet_peak_max);
  const double speech_rms = std::max(g.speech_rms_floor, g.speech_rms_factor * quiet_rms);
  const double speech_rms_with_peak = std::max(g.speech_rms_floor_peak, quiet_rms);

  std::size_t silent = 0;
  std::size_t speech = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const double rms = frame_rms[f];
    const double peak = frame_peaks[f];
    if (rms <= quiet_rms && peak <= quiet_peak) ++silent;
    if (rms >= speech_rms || (peak >= g.speech_peak && rms >= speech_rms_with_peak)) ++speech;
  }

  auto& history = state.frame_rms_history;
  history.insert(history.end(), frame_rms, frame_rms + frames);
  // The cap is 10000 / 20 = 500 frames, and erase keeps the newest of them; the history is updated
  // only after this chunk has been judged.
  const auto cap = static_cast<std::size_t>(std::max(std::floor(g.noise_window_ms / g.frame_ms + 0.5), 1.0));
  if (history.size() > cap) history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(cap));

  const double total = static_cast<double>(frames);
  // Silent is tested first, so a chunk that meets both shares counts as Silent.
  if (static_cast<double>(silent) / total >= g.silent_chunk_ratio) return ChunkClass::Silent;
  if (static_cast<double>(speech) / total >= g.speech_chunk_ratio) return ChunkClass::Speech;
  return ChunkClass::Uncertain;
}

GateDecision gate_chunk(PipelineState& s, Bytes chunk, ChunkClass cls) {
  const GateParams& g = s.gate;
  const std::uint64_t len = chunk.size();
  // The chunk is held first, so any flush below includes it as the newest entry.
  s.held_chunks.push_back(std::move(chunk));
  GateDecision d;

  if (!s.gate_paused) {
    switch (cls) {
      case ChunkClass::Speech:
        flush_held(s, d);
        break;
      case ChunkClass::Uncertain:
        s.held_bytes += len;
        s.uncertain_run_bytes += len;
        // 200 ms is 6400 bytes, ten 640-byte chunks; any silent chunk resets this run.
        if (bytes_to_ms(s.uncertain_run_bytes) >= g.uncertain_ms) flush_held(s, d);
        break;
      case ChunkClass::Silent:
        s.held_bytes += len;
        s.held_silent_bytes += len;
        s.uncertain_run_bytes = 0;
        // 3000 ms is 96000 bytes (150 chunks), of which at least 85 % must be silent; otherwise,
        // once the hold reaches 6000 ms (300 chunks), everything is released without a pause.
        if (bytes_to_ms(s.held_bytes) >= g.pause_after_ms &&
            static_cast<double>(s.held_silent_bytes) / static_cast<double>(s.held_bytes) >= g.pause_silent_ratio) {
          s.gate_paused = true;
          trim_to_preroll(s);
          d.pause_change = true;
        } else if (bytes_to_ms(s.held_bytes) >= g.max_hold_ms) {
          flush_held(s, d);
        }
        break;
    }
    return d;
  }

  if (cls == ChunkClass::Silent) {
    s.held_bytes += len;
    s.held_silent_bytes += len;
    s.uncertain_run_bytes = 0;
    // Nothing non-silent since the last flush: keep only the pre-roll. Otherwise
    // a short sound (a cough) goes out with its context and the pause stays.
    if (s.resume_bytes == 0) {
      trim_to_preroll(s);
    } else {
      flush_held(s, d);
    }
    return d;
  }

  // Sound during a pause is held until 200 ms of it (6400 bytes) has built up since the last
  // flush; then everything held goes out and the pause ends.
  s.held_bytes += len;
  s.resume_bytes += len;
  s.uncertain_run_bytes = 0;
  if (bytes_to_ms(s.resume_bytes) >= g.resume_ms) {
    flush_held(s, d);
    s.gate_paused = false;
    d.pause_change = false;
  }
  return d;
}

void trim_to_preroll(PipelineState& s) {
  // The size is kept even so it covers whole 16-bit samples: 500 ms gives 2 × floor(8000) = 16000
  // bytes.
  const auto keep = static_cast<std::uint64_t>(
      std::max(2.0 * std::floor(s.gate.preroll_ms * 32000.0 / 1000.0 * 0.5), 2.0));
  if (keep >= s.held_bytes) return;

  // Drop the oldest bytes, then join what is left into the first remaining
  // chunk, whose storage is reused: while paused this runs for every chunk.
  std::uint64_t drop = s.held_bytes - keep;
  auto first = s.held_chunks.begin();
  // Whole chunks that fit inside drop are removed; the rest of drop is cut from the front of the
  // next chunk. With chunks of 16000 and 640 bytes, drop is 640, which is cut from the first chunk
  // before the second is appended.
  while (first != s.held_chunks.end() && first->size() <= drop) {
    drop -= first->size();
    ++first;
  }
  s.held_chunks.erase(s.held_chunks.begin(), first);
  if (!s.held_chunks.empty()) {
    Bytes& joined = s.held_chunks.front();
    joined.erase(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(drop));
    for (std::size_t i = 1; i < s.held_chunks.size(); ++i) {
      joined.insert(joined.end(), s.held_chunks[i].begin(), s.held_chunks[i].end());
    }
    s.held_chunks.resize(1);
  }
  s.held_bytes = keep;
  // The silent count cannot exceed what remains held.
  s.held_silent_bytes = std::min(s.held_silent_bytes, keep);
}

void push_segment(PipelineState& s, GateDecision decision, std::vector<PipelineEvent>& events) {
  if (decision.pause_change) {
    // The pause change goes out before the audio events, and entering a pause clears
    // keep_alive_at.
    s.paused = *decision.pause_change;
    events.emplace_back(PipelineEvent::PauseChanged{s.paused});
    if (s.paused) s.keep_alive_at.reset();
  }
  for (auto& chunk : decision.chunks) {
    // A chunk that would push forwarded_audio past kMaxBufferBytes is left out of that buffer but
    // is still sent as an event.
    if (s.forwarded_audio.size() + chunk.size() <= kMaxBufferBytes) {
      s.forwarded_audio.insert(s.forwarded_audio.end(), chunk.begin(), chunk.end());
    }
    events.emplace_back(PipelineEvent::Audio{std::move(chunk)});
  }
}

}  // namespace ov::core::audio
