#pragma once
// The pause gate: decides chunk by chunk which audio of a take goes to the live
// upload. Speech goes out at once, silence is held back, and once the held
// audio has been mostly silent for three seconds the gate declares a pause and
// keeps only half a second of pre-roll, so a long silence costs no upload.
// Silence thresholds follow a noise floor measured over the last ten seconds,
// scaled by the user's pause sensitivity (1 to 5).
//
// The gate has no state of its own; it works on the pipeline's PipelineState
// under the pipeline's state lock.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ov-core/audio/types.h"

namespace ov::core::audio {

enum class ChunkClass { Silent, Uncertain, Speech };

struct GateDecision {
  std::vector<Bytes> chunks;        // to forward now, oldest first
  std::optional<bool> pause_change;  // true: a pause starts; false: it ends
};

// The multiplier of the quiet thresholds for a pause sensitivity; values
// outside 1..5 count as the middle setting.
double sensitivity_multiplier(std::uint8_t pause_sensitivity);
GateParams gate_params_for(std::uint8_t pause_sensitivity);
void set_gate_params(PipelineState& state, std::uint8_t pause_sensitivity);

// Classifies a chunk (at least one sample) against the adaptive thresholds and
// records its frame levels in the noise history.
ChunkClass classify_chunk(PipelineState& state, std::span<const std::int16_t> samples);

// Holds or releases the chunk according to its class and the gate's state.
GateDecision gate_chunk(PipelineState& state, Bytes chunk, ChunkClass cls);

// Moves every held chunk into `decision` and clears the hold counters.
void flush_held(PipelineState& state, GateDecision& decision);

// Cuts the held audio down to the pre-roll.
void trim_to_preroll(PipelineState& state);

// Applies a decision: pause state, forwarded buffer and the events.
void push_segment(PipelineState& state, GateDecision decision, std::vector<PipelineEvent>& events);

}  // namespace ov::core::audio
