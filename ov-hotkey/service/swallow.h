#pragma once
// Exclusive delivery: the description of a binding in the registrar's terms,
// and the process-wide route from registrar events to the current service.

#include <cstdint>
#include <memory>
#include <optional>

#include "ov-hotkey/backend/macos/registrar.h"
#include "ov-hotkey/service/bindings.h"

namespace ov::hotkey::service {

class HotkeyService;

// The registrar's description of a binding, or none when the binding cannot
// be claimed system-wide (a modifier with a side, no key, or a key the
// registrar has no name for).
std::optional<backend::macos::RegistrarHotkey> to_registrar_hotkey(const Binding& binding);

// Makes `service` the one that registrar events go to, replacing any earlier
// one, and starts "ov-hotkey-swallow-events" the first time.
void publish_current_service(const std::shared_ptr<HotkeyService>& service);

// Where every registrar's handler sends its events.
backend::macos::RegistrarEventSink swallow_event_sink();

}  // namespace ov::hotkey::service
