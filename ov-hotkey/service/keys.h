#pragma once
// Key codes (Linux input-event numbering), their canonical names, the macOS
// virtual key code table and the eight modifier keys.

#include <cstdint>
#include <optional>
#include <string_view>

#include "ov-hotkey/service/types.h"

namespace ov::hotkey::service {

namespace keys {
inline constexpr KeyCode kEscape = 1;
inline constexpr KeyCode kA = 30;
inline constexpr KeyCode kSpace = 57;
inline constexpr KeyCode kLeftControl = 29;
inline constexpr KeyCode kRightControl = 97;
inline constexpr KeyCode kLeftShift = 42;
inline constexpr KeyCode kRightShift = 54;
inline constexpr KeyCode kLeftAlt = 56;
inline constexpr KeyCode kRightAlt = 100;
inline constexpr KeyCode kLeftMeta = 125;
inline constexpr KeyCode kRightMeta = 126;
inline constexpr KeyCode kMouse3 = 274;
inline constexpr KeyCode kMouse4 = 275;
inline constexpr KeyCode kMouse5 = 276;
inline constexpr KeyCode kMouseForward = 277;
inline constexpr KeyCode kMouseBack = 278;
inline constexpr KeyCode kFn = 464;
}  // namespace keys

enum class ModifierKind : std::uint8_t { Control = 0, Shift = 1, Alt = 2, Meta = 3 };
enum class ModifierSide : std::uint8_t { Any = 0, Left = 1, Right = 2 };

struct Modifier {
  ModifierKind kind;
  ModifierSide side;
  friend auto operator<=>(const Modifier&, const Modifier&) = default;
};

// The canonical name of a key, or none (modifier keys and Caps Lock included).
std::optional<std::string_view> key_name(KeyCode code);

// A macOS virtual key code turned into the same physical key's code; none for
// Caps Lock, the keypad and codes without a counterpart.
std::optional<KeyCode> key_from_mac_keycode(std::uint16_t mac_code);
// The macOS virtual key code of a key; the inverse of key_from_mac_keycode.
std::optional<std::uint16_t> mac_keycode_from_key(KeyCode code);

// The key a binding token names (letters compared without case), or none.
std::optional<KeyCode> key_code_for_token(std::string_view token);

// The modifier a key code stands for, with its physical side; none for every
// other key (Fn and Caps Lock included).
struct ModifierKey {
  ModifierKind kind;
  ModifierSide side;  // Left or Right
};
std::optional<ModifierKey> modifier_key(KeyCode code);
inline bool is_modifier_key_code(KeyCode code) { return modifier_key(code).has_value(); }

// Quartz event flag bit of a modifier kind; the side does not change it.
std::uint64_t modifier_event_flag(ModifierKind kind);

}  // namespace ov::hotkey::service
