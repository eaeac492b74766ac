#pragma once
// The registration state of the four hotkey roles: what the settings ask for,
// what is actually bound, the notices registration reports, and the check for
// an accelerator that another role already uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ov-core/config/manager.h"
#include "ov-hotkey/backend/macos/registrar.h"
#include "ov-hotkey/service/types.h"

namespace ov::hotkey::service {

// The hotkey settings the service works from.
struct HotkeySettings {
  std::string hotkey;
  std::string secondary_hotkey;  // empty when unset
  std::string cancel_hotkey;
  std::string repaste_hotkey;
  bool toggle = false;
  friend bool operator==(const HotkeySettings&, const HotkeySettings&) = default;
};

// Copies the hotkey settings under the settings lock.
HotkeySettings hotkey_settings_snapshot(core::config::ConfigManager& config);

using backend::macos::RegistrarHotkey;

// A claim in the swallow table: the role byte and the hot key.
struct SwallowRegistration {
  SwallowRole role;
  RegistrarHotkey hotkey;
  friend bool operator==(const SwallowRegistration&, const SwallowRegistration&) = default;
};

struct RoleBinding {
  std::string accelerator;  // as bound; may be a fallback
  std::optional<SwallowRegistration> swallow;
  bool registered_with_monitor = false;  // false: works through the claim alone
  bool held_by_other_app = false;
};

struct HotkeyBindings {
  std::string recording_accelerator;
  std::string secondary_accelerator;  // empty: none
  std::string cancel_accelerator;
  std::string repaste_accelerator;
  bool toggle = false;
  std::optional<RoleBinding> recording;
  std::optional<RoleBinding> secondary;
  std::optional<RoleBinding> cancel;
  std::optional<std::string> last_failing_cancel;
  std::optional<RoleBinding> repaste;
  bool cancel_wanted = false;
};

// The first role other than `asking` whose accelerator compares equal to
// `accelerator`; the repaste role is compared with the other three only.
std::optional<HotkeyRole> role_using_hotkey(const HotkeyBindings& bindings, HotkeyRole asking,
                                            std::string_view accelerator);

namespace notice {
struct FallbackUsed {
  std::string configured;
  std::string fallback;
  std::string message;
};
struct Unavailable {
  std::string message;
};
struct SaveHotkey {
  std::string accelerator;
};
struct Notify {
  std::string title;
  std::string body;
};
struct Clash {
  ClashNotice clash;
};
}  // namespace notice

using HotkeyNotice =
    std::variant<notice::FallbackUsed, notice::Unavailable, notice::SaveHotkey, notice::Notify, notice::Clash>;

// The answer to a user's choice of accelerator; Conflict is the command
// layer's own answer.
enum class HotkeySetStatus : std::uint8_t { Saved = 0, Conflict = 1, Invalid = 2, Unavailable = 3 };

struct HotkeySetOutcome {
  HotkeySetStatus status = HotkeySetStatus::Saved;
  std::string message;
  friend bool operator==(const HotkeySetOutcome&, const HotkeySetOutcome&) = default;
};

inline constexpr std::string_view kFallbackMessage =
    "Your configured hotkey was not available. Using {} for recording instead.";
inline constexpr std::string_view kNoHotkeyMessage =
    "Unable to register any global hotkey. You can still use the app manually.";
inline constexpr std::string_view kNotClaimableError = "Hotkey must be claimable as a global hotkey.";
inline constexpr std::string_view kHeldElsewhereError = "another app has this hotkey";

}  // namespace ov::hotkey::service
