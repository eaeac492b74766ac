#pragma once
// What the recording indicator knows of the session it shows (app/indicator/indicator.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/indicator/surface.h"

namespace orvane::indicator {

// The indicator's current session. It belongs to the indicator thread: only
// jobs read or write it, one at a time, so it needs no lock. Every job of the
// pipeline first checks that its session is still `current_session_id`.
struct IndicatorSession {
  std::optional<std::string> current_session_id;
  VisualKind current_kind = VisualKind::Hidden;
  // Milliseconds since the Unix epoch; set when a recording session starts,
  // and carried by the recording and thinking states the capture's pauses show.
  double recording_started_at = 0;
  // Timer kind → generation of its pending timer; only the most recently
  // armed timer of a kind may act.
  std::map<uint8_t, uint64_t> timers;
  // Raised for every timer armed and every reveal failsafe.
  uint64_t generation_counter = 0;
  // The pipeline hid the panel (without announcing) while it inserts text.
  bool hidden_for_insertion = false;
};

}  // namespace orvane::indicator
