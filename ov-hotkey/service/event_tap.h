#pragma once
// The listen-only keyboard event tap: its thread, its callback and the
// repair of the held-key list. The callback only reads a few event fields,
// takes one uncontended lock and sends to the unbounded dispatch channel; it
// never waits for the dispatcher.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ov-core/runtime/completion.h"
#include "ov-hotkey/service/bindings.h"
#include "ov-os/event_tap.h"
#include "ov-os/keyboard.h"

namespace ov::hotkey::service {

struct HotkeyError;

// Key down, key up, flags changed, other mouse down and up.
inline constexpr std::uint64_t kTapEventMask = 0x06001C00;

// The tag the application's own synthesized events carry ("OVKY").
inline constexpr std::int64_t kOwnEventTag = os::kSyntheticEventMarker;

struct TapContext {
  std::shared_ptr<DispatchChannel> dispatch;
  std::shared_ptr<os::Keyboard> key_state;  // the combined session state
  std::shared_ptr<os::EventTap> tap;        // set once created and enabled
  std::mutex mutex;
  // (macOS key code, key code) in the order the keys went down.
  std::vector<std::pair<std::uint16_t, KeyCode>> held;
};

// The device-dependent flag bit of one of the nine reported modifier keys.
std::optional<std::uint64_t> modifier_flag_bit(std::uint16_t mac_code);

void on_tap_event(os::TapEventType type, const os::TapEvent& event, TapContext& context);
void track_key(TapContext& context, std::uint16_t mac_code, bool down, std::uint64_t flags);

// The tap thread's report: the running tap, or why there is none.
using TapStartResult = std::expected<std::shared_ptr<os::EventTap>, HotkeyError>;

// Body of "ov-hotkey-eventtap": reports exactly one start result, then serves
// the tap until it is invalidated. Closes the dispatch channel when it ends.
void run_event_tap(std::shared_ptr<os::EventTaps> taps, std::shared_ptr<os::Keyboard> key_state,
                   std::shared_ptr<DispatchChannel> dispatch,
                   std::shared_ptr<core::runtime::Completion<TapStartResult>> result);

}  // namespace ov::hotkey::service
