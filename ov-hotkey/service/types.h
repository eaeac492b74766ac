#pragma once
// Small value types shared by the gesture controller, the dispatcher and the
// registrations. Three numberings of the hotkey roles meet in this service; each
// has its own type so that one can never be passed where another is expected.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace ov::hotkey::service {

// A key in the Linux input-event numbering, whatever the platform.
using KeyCode = std::uint16_t;

// The role as the settings and the page commands name it.
enum class HotkeyRole : std::uint8_t { Recording = 0, Secondary = 1, Cancel = 2, Repaste = 3 };

// The id under which a role's binding sits in the keyboard monitor. The value
// travels as a plain 32-bit number; ids outside 1..4 are ignored by consumers.
enum class BindingId : std::uint32_t { Recording = 1, Secondary = 2, Cancel = 3, Repaste = 4 };

// The role byte of the system-wide hot-key table. The cancel hotkey is never
// claimed system-wide, so it has no byte.
enum class SwallowRole : std::uint8_t { Recording = 0, Secondary = 1, Repaste = 2 };

constexpr BindingId binding_id(HotkeyRole role) {
  return static_cast<BindingId>(static_cast<std::uint32_t>(role) + 1);
}

constexpr std::optional<SwallowRole> swallow_role(HotkeyRole role) {
  switch (role) {
    case HotkeyRole::Recording: return SwallowRole::Recording;
    case HotkeyRole::Secondary: return SwallowRole::Secondary;
    case HotkeyRole::Repaste: return SwallowRole::Repaste;
    case HotkeyRole::Cancel: break;
  }
  return std::nullopt;
}

// Which of the two recording hotkeys a gesture event comes from.
enum class RecordingHotkey : std::uint8_t { Recording, Secondary };

enum class HotkeyEventKind : std::uint8_t { Pressed = 0, Released = 1, OtherKeyPressed = 2 };

struct HotkeyEvent {
  HotkeyEventKind kind;
  BindingId id;
  friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
};

using HotkeyEventSink = std::function<void(const HotkeyEvent&)>;

enum class ClashKind : std::uint8_t { OtherApp = 0, InputSource = 1, None = 2 };

// What the clash probe reports for the recording hotkey.
struct ClashNotice {
  std::string hotkey;  // the accelerator as stored
  std::string label;   // its display text
  ClashKind kind = ClashKind::None;
  friend bool operator==(const ClashNotice&, const ClashNotice&) = default;
};

}  // namespace ov::hotkey::service
