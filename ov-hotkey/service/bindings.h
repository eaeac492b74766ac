#pragma once
// Key bindings of the four hotkey roles and the dispatcher that turns the
// keyboard monitor's key transitions into hotkey events.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ov-core/runtime/channel.h"
#include "ov-hotkey/service/keys.h"
#include "ov-hotkey/service/types.h"

namespace ov::hotkey::service {

struct Binding {
  std::vector<Modifier> modifiers;  // sorted, no duplicates
  std::optional<KeyCode> key;       // none for a binding of modifiers alone
  bool exact = false;               // no modifier beyond its own may be held
  bool active = false;              // fired a press and not yet its release
  friend bool operator==(const Binding&, const Binding&) = default;
};

// Parses an accelerator into a binding (exact and active false), or returns
// the error text.
std::expected<Binding, std::string> parse_binding(std::string_view accelerator);

using PressedKeys = std::unordered_set<KeyCode>;

bool modifiers_match(std::span<const Modifier> required, bool exact, const PressedKeys& pressed);

// One key transition as the monitor reports it.
struct DispatchMessage {
  KeyCode code;
  bool pressed;
  friend bool operator==(const DispatchMessage&, const DispatchMessage&) = default;
};

using DispatchChannel = core::runtime::Channel<DispatchMessage>;
// A capture receives the raw transitions instead of the bindings.
using CaptureChannel = core::runtime::Channel<DispatchMessage>;

// The pressed keys, the binding table and the capture slot of one running
// monitor, behind one mutex.
class KeyboardState {
 public:
  KeyboardState() = default;
  KeyboardState(const KeyboardState&) = delete;
  KeyboardState& operator=(const KeyboardState&) = delete;
  ~KeyboardState();

  // Puts `binding` under `id`, replacing any earlier one; it starts inactive.
  void insert_binding(BindingId id, Binding binding, bool exact);
  void remove_binding(BindingId id);
  std::optional<Binding> binding(BindingId id) const;

  // Applies one transition and returns the hotkey events it produces, in
  // order. Runs under the lock; the caller delivers the events after it.
  std::vector<HotkeyEvent> apply(KeyCode code, bool pressed);

  struct CaptureStart {
    std::uint64_t generation;
    std::vector<KeyCode> held_modifiers;  // modifier keys down when it began
  };
  // Installs `sender` as the capture slot under a new generation. An earlier
  // capture's channel is closed, so its receiver ends; every binding becomes
  // inactive.
  CaptureStart begin_capture(std::shared_ptr<CaptureChannel> sender);
  // Empties the slot (closing its channel) only if it still holds `generation`.
  void end_capture(std::uint64_t generation);
  // Empties the slot (closing its channel) whichever capture holds it, so that
  // capture ends as cancelled; the bindings are left as they are.
  void cancel_capture();
  bool capture_active() const;

  PressedKeys pressed_keys() const;

 private:
  struct CaptureSlot {
    std::uint64_t generation;
    std::shared_ptr<CaptureChannel> sender;
  };
  mutable std::mutex mutex_;
  PressedKeys pressed_;
  std::map<BindingId, Binding> bindings_;  // visited in ascending id order
  std::optional<CaptureSlot> capture_;
  std::uint64_t capture_counter_ = 0;
};

// Body of the dispatcher thread: receives transitions until the channel is
// closed and drained, delivering each transition's events to `sink` after the
// keyboard lock is released.
void run_dispatcher(std::shared_ptr<DispatchChannel> channel, std::shared_ptr<KeyboardState> state,
                    HotkeyEventSink sink);

}  // namespace ov::hotkey::service
