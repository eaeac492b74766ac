#pragma once
// Accelerator texts ("CommandOrControl+Shift+F8"): validation with its fixed
// messages, the reserved combinations, the comparison form, the display text
// and the canonical order of captured modifiers. Pure text logic.
//
// With KeyNaming::Control, CommandOrControl means Control: the display then
// says "Ctrl" and "Alt", the Space combinations are not reserved and the key
// "Fn" does not exist. The application itself uses KeyNaming::Mac.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::hotkey::service {

// How modifier names read: Mac (CommandOrControl is Command) or Control.
enum class KeyNaming : bool { Mac = false, Control = true };

inline constexpr std::string_view kEmptyAcceleratorError = "Accelerator must be a non-empty string";
inline constexpr std::string_view kReservedError = "This hotkey is reserved by the system";
inline constexpr std::string_view kFnUnsupportedError = "The fn (Globe) key is only supported on macOS";
inline constexpr std::string_view kMultipleKeysError = "Multiple non-modifier keys found";
inline constexpr std::string_view kMissingMainKeyError = "Hotkey must include a main key";
inline constexpr std::string_view kRecordingModifierError =
    "Hotkey must include at least one modifier key (except for function keys F1-F24 and Mouse3/Mouse4/Mouse5)";
inline constexpr std::string_view kTransientModifierError =
    "Hotkey must include at least one modifier key (except for function keys F1-F24 and special keys like Escape)";
// "Invalid key: {}" with the offending part as written.
std::string invalid_key_error(std::string_view part);

using Validation = std::expected<void, std::string>;

enum class ReservedVerdict { Undecided, Accepted };
std::expected<ReservedVerdict, std::string> check_reserved(std::string_view accelerator, KeyNaming naming);

// Recording and second recording hotkeys.
Validation validate_accelerator(std::string_view accelerator, KeyNaming naming);
// Cancel and repaste hotkeys.
Validation validate_transient_accelerator(std::string_view accelerator, KeyNaming naming);

// `part` is expected trimmed.
bool is_modifier_name(std::string_view part);
bool is_function_key(std::string_view part);
bool is_named_key(std::string_view part, KeyNaming naming);
bool is_key_name(std::string_view part, KeyNaming naming);
bool is_mouse_button_name(std::string_view part);

// The trimmed, non-empty parts in their order.
std::vector<std::string> split_accelerator(std::string_view accelerator);

// The form in which two accelerators are compared for equality; empty for an
// empty or blank text (which matches nothing).
std::string normalize_accelerator(std::string_view accelerator);

std::string display_part(std::string_view part, KeyNaming naming);
std::string format_hotkey_display(std::string_view accelerator, KeyNaming naming);

std::optional<int> modifier_rank(std::string_view name);
// Stable reordering by rank; names without a rank keep their order after the ranked ones.
std::vector<std::string> sort_modifiers(std::vector<std::string> names);

}  // namespace ov::hotkey::service
