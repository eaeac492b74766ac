// The physical keyboard and mouse of the simulated desktop: key state, the
// flags a Mac reports with each event, and the road of a transition through
// the event taps, the hot-key service and the focused application.

#include <array>

#include "ov-os/sim/sim_desktop.h"

namespace ov::os::sim {

namespace {

// physical_flags_locked ORs both flag bits of each held row, so keys sharing an independent bit
// set it once, while their device bits tell them apart.
struct ModifierKeyBits {
  uint16_t key_code;
  uint64_t device_bit;       // the bit that tells this very key is down
  uint64_t independent_bit;  // the bit shared by both sides
  uint32_t hot_key_bit;
};

constexpr uint64_t kFlagShiftAny = 0x20000;
constexpr uint64_t kFlagControlAny = 0x40000;
constexpr uint64_t kFlagOptionAny = 0x80000;
constexpr uint64_t kFlagCommandAny = 0x100000;

// Each key code appears once; key 63 uses kEventFlagSecondaryFn for both bits, which
// hot_key_modifiers ignores.
constexpr std::array<ModifierKeyBits, 9> kModifierKeys{{
    {54, 0x10, kFlagCommandAny, kHotKeyCommand},
    {55, 0x08, kFlagCommandAny, kHotKeyCommand},
    {56, 0x02, kFlagShiftAny, kHotKeyShift},
    {58, 0x20, kFlagOptionAny, kHotKeyOption},
    {59, 0x01, kFlagControlAny, kHotKeyControl},
    {60, 0x04, kFlagShiftAny, kHotKeyShift},
    {61, 0x40, kFlagOptionAny, kHotKeyOption},
    {62, 0x2000, kFlagControlAny, kHotKeyControl},
    {63, kEventFlagSecondaryFn, kEventFlagSecondaryFn, 0},
}};

// Returns nullptr for every non-modifier key, kCapsLock included, since it has no row.
const ModifierKeyBits* modifier_bits(uint16_t key_code) {
  for (const auto& m : kModifierKeys) {
    if (m.key_code == key_code) return &m;
  }
  return nullptr;
}

// Example: holding key 58 sets 0x20 and kFlagOptionAny, which gives kHotKeyOption alone, whichever
// side is held.
uint32_t hot_key_modifiers(uint64_t flags) {
  uint32_t out = 0;
  if (flags & kFlagCommandAny) out |= kHotKeyCommand;
  if (flags & kFlagShiftAny) out |= kHotKeyShift;
  if (flags & kFlagOptionAny) out |= kHotKeyOption;
  if (flags & kFlagControlAny) out |= kHotKeyControl;
  return out;
}

constexpr uint16_t kCapsLock = 57;

}  // namespace

bool SimDesktop::accessibility_trusted_now() const {
  std::lock_guard lock(mutex_);
  return trusted_;
}

// Caller holds mutex_. Holding keys 56 and 60 gives 0x02 | 0x04 | kFlagShiftAny.
uint64_t SimDesktop::physical_flags_locked() const {
  uint64_t flags = 0;
  for (const auto& m : kModifierKeys) {
    if (keys_down_.contains(m.key_code)) flags |= m.device_bit | m.independent_bit;
  }
  return flags;
}

void SimDesktop::press_key(uint16_t key_code) { physical_key(key_code, true, false); }
void SimDesktop::release_key(uint16_t key_code) { physical_key(key_code, false, false); }
void SimDesktop::repeat_key(uint16_t key_code) { physical_key(key_code, true, true); }

// Order: update the key state, show the transition to the taps, offer it to the hot-key service,
// then hand presses to the focused application; any stage may end the road.
void SimDesktop::physical_key(uint16_t key_code, bool down, bool repeat) {
  const ModifierKeyBits* modifier = modifier_bits(key_code);
  if (modifier && repeat) return;  // modifier keys do not repeat
  uint64_t flags = 0;
  {
    std::lock_guard lock(mutex_);
    if (!repeat) {
      if (down) {
        keys_down_.insert(key_code);
      } else {
        keys_down_.erase(key_code);
      }
    }
    // Read after the insert or erase, so a modifier's FlagsChanged includes its own bit on press
    // and lacks it on release; repeats carry the modifiers held now.
    flags = physical_flags_locked();
  }
  // Caps lock only changes keys_down_; nothing is emitted.
  if (key_code == kCapsLock) return;
  if (modifier) {
    // Modifiers reach only the taps, never the hot-key service or the application.
    input_->inject_tap_event(TapEventType::FlagsChanged, TapEvent{.key_code = key_code, .flags = flags});
    return;
  }
  input_->inject_tap_event(down ? TapEventType::KeyDown : TapEventType::KeyUp,
                           TapEvent{.key_code = key_code, .flags = flags, .autorepeat = repeat ? 1 : 0});
  if (input_->hot_key_transition(key_code, hot_key_modifiers(flags), down, repeat)) return;
  // Releases that nothing consumed stop here; only presses and repeats are delivered.
  if (!down) return;
  std::function<void()> after;
  {
    std::lock_guard lock(mutex_);
    KeyEvent event;
    event.key_code = key_code;
    event.flags = flags;
    // deliver_locked runs under mutex_; the work it returns is called after the lock is released.
    after = deliver_locked(event);
  }
  if (after) after();
}

void SimDesktop::press_other_mouse_button(int64_t button) {
  input_->inject_tap_event(TapEventType::OtherMouseDown, TapEvent{.mouse_button = button});
}

void SimDesktop::release_other_mouse_button(int64_t button) {
  input_->inject_tap_event(TapEventType::OtherMouseUp, TapEvent{.mouse_button = button});
}

}  // namespace ov::os::sim
