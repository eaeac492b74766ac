/*
 * Turns the events of a listen-only tap into key press and release messages on the dispatch
 * channel, and runs the tap's thread. on_tap_event filters and sorts each event. track_key keeps
 * the held-key list under the context lock and releases keys whose release was missed before it
 * forwards a press. run_event_tap creates the tap, reports its start result and serves it until
 * the run loop returns, and it closes the channel on each of its exits.
 */
#include "ov-hotkey/service/event_tap.h"

#include <algorithm>
#include <array>

#include "ov-hotkey/service/hotkey_service.h"
#include "ov-hotkey/service/keys.h"

namespace ov::hotkey::service {
namespace {

// Each entry is the bit of that key alone, so left and right modifiers of one kind are tracked
// apart.
constexpr std::array<std::pair<std::uint16_t, std::uint64_t>, 9> kModifierFlagBits{{
    {54, 0x10},      // right Command
    {55, 0x08},      // left Command
    {56, 0x02},      // left Shift
    {58, 0x20},      // left Option
    {59, 0x01},      // left Control
    {60, 0x04},      // right Shift
    {61, 0x40},      // right Option
    {62, 0x2000},    // right Control
    {63, 0x800000},  // Fn
}};

// Buttons 2 to 4 become codes 274 to 276, that is 272 plus the button number.
constexpr KeyCode kFirstMouseCode = 272;

}  // namespace

// Linear scan of the table. Any other code gives nullopt, so on_tap_event drops a FlagsChanged
// event for it, and track_key has no flag to keep that held entry.
std::optional<std::uint64_t> modifier_flag_bit(std::uint16_t mac_code) {
  for (const auto& [code, bit] : kModifierFlagBits) {
    if (code == mac_code) return bit;
  }
  return std::nullopt;
}

void on_tap_event(os::TapEventType type, const os::TapEvent& event, TapContext& context) {
  using T = os::TapEventType;
  switch (type) {
    case T::DisabledByTimeout:
    case T::DisabledByUserInput:
      // The system turned the tap off, and turning it back on keeps keys flowing. Until
      // run_event_tap stores the tap, the context has none and the event is only dropped.
      if (context.tap) context.tap->set_enabled(true);
      return;
    default:
      break;
  }
  // Events the application posted itself carry this tag and never reach tracking.
  if (event.user_data == kOwnEventTag) return;
  const std::uint64_t flags = event.flags;
  switch (type) {
    case T::KeyDown:
    case T::KeyUp:
      // Autorepeat key-downs are dropped, so holding a key sends one press.
      if (event.autorepeat != 0) return;
      track_key(context, event.key_code, type == T::KeyDown, flags);
      return;
    case T::FlagsChanged:
      // A modifier's own bit in the new flags tells the direction: set means down.
      if (auto bit = modifier_flag_bit(event.key_code)) track_key(context, event.key_code, (flags & *bit) != 0, flags);
      return;
    case T::OtherMouseDown:
    case T::OtherMouseUp:
      // Only buttons 2, 3 and 4 are forwarded. They bypass the held list and the lock.
      if (event.mouse_button >= 2 && event.mouse_button <= 4) {
        const auto code = static_cast<KeyCode>(kFirstMouseCode + event.mouse_button);
        context.dispatch->send({code, type == T::OtherMouseDown});
      }
      return;
    default:
      return;
  }
}

void track_key(TapContext& context, std::uint16_t mac_code, bool down, std::uint64_t flags) {
  const auto code = key_from_mac_keycode(mac_code);
  // Keys with no mapping are dropped before the lock is taken.
  if (!code) return;
  std::lock_guard lock(context.mutex);
  auto& held = context.held;
  // A release removes the key if it is listed, and sends the release message either way.
  if (!down) {
    std::erase_if(held, [&](const auto& entry) { return entry.first == mac_code; });
    context.dispatch->send({*code, false});
    return;
  }
  // A key whose release the tap never saw is released before this press, so
  // the dispatcher's pressed set follows the keyboard again.
  std::vector<KeyCode> stale;
  // An entry is stale when it is another key, the keyboard state reports it up, and its modifier
  // bit (if any) is clear in this event's flags. For example, A held and then let go unseen,
  // followed by S: A is removed.
  std::erase_if(held, [&](const auto& entry) {
    if (entry.first == mac_code) return false;
    if (context.key_state->key_is_down(entry.first)) return false;
    if (auto bit = modifier_flag_bit(entry.first); bit && (flags & *bit) != 0) return false;
    stale.push_back(entry.second);
    return true;
  });
  const bool already_held =
      std::any_of(held.begin(), held.end(), [&](const auto& entry) { return entry.first == mac_code; });
  // A second press of a listed key is not added twice, but its press is still sent.
  if (!already_held) held.emplace_back(mac_code, *code);
  // Stale releases go out before the new press, so the dispatcher never sees both at once.
  for (KeyCode released : stale) context.dispatch->send({released, false});
  context.dispatch->send({*code, true});
}

void run_event_tap(std::shared_ptr<os::EventTaps> taps, std::shared_ptr<os::Keyboard> key_state,
                   std::shared_ptr<DispatchChannel> dispatch,
                   std::shared_ptr<core::runtime::Completion<TapStartResult>> result) {
  TapContext context;
  context.dispatch = dispatch;
  context.key_state = std::move(key_state);
  // The tap calls back only from run_loop() below, while `context` lives.
  auto tap = taps->create_tap(
      os::TapLocation::Session, os::TapPlacement::HeadInsert, os::TapOptions::ListenOnly, kTapEventMask,
      [&context](os::TapEventType type, const os::TapEvent& event) { on_tap_event(type, event, context); });
  // Creation failure is reported as a missing permission. The channel is closed first so the
  // dispatcher ends too.
  if (!tap) {
    dispatch->close();
    result->set(std::unexpected(HotkeyError::permission_needed(std::string(kTapCreateFailed))));
    return;
  }
  if (!tap->create_run_loop_source()) {
    // The tap already exists here, so it is invalidated before the failure is reported.
    tap->invalidate();
    dispatch->close();
    result->set(std::unexpected(HotkeyError::backend_failed(std::string(kRunLoopSourceFailed))));
    return;
  }
  tap->set_enabled(true);
  // Stored only after enabling, so a later disable event re-enables this very tap.
  context.tap = tap;
  // Reported before run_loop blocks, so the waiting starter can go on while the tap runs.
  result->set(tap);
  tap->run_loop();
  // Runs once the loop returns, telling the dispatcher that no more messages will come.
  dispatch->close();
}

}  // namespace ov::hotkey::service
