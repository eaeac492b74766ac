#include "ov-hotkey/service/accelerators.h"


#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "ov-core/unicode.h"

namespace ov::hotkey::service {
namespace {

constexpr std::array<std::string_view, 18> kReservedEverywhere = {
    "CommandOrControl+C", "CommandOrControl+V", "CommandOrControl+X", "CommandOrControl+Z",
    "CommandOrControl+Y", "CommandOrControl+A", "CommandOrControl+S", "CommandOrControl+O",
    "CommandOrControl+N", "CommandOrControl+W", "CommandOrControl+Q", "CommandOrControl+R",
    "CommandOrControl+T", "CommandOrControl+F", "CommandOrControl+H", "Alt+F4",
    "CommandOrControl+Alt+Delete", "CommandOrControl+Shift+Escape",
};
constexpr std::array<std::string_view, 2> kReservedOnMac = {"CommandOrControl+Space", "CommandOrControl+Shift+Space"};

constexpr std::array<std::string_view, 13> kModifierNames = {
    "CommandOrControl", "Control",    "Ctrl",      "Shift",   "Alt",      "AltGr",    "Super",
    "LeftControl",      "RightControl", "LeftShift", "RightShift", "LeftAlt", "RightAlt",
};

constexpr std::array<std::string_view, 15> kNamedKeys = {
    "Space", "Enter", "Tab", "Escape", "Backspace", "Delete", "Insert", "Home",
    "End",   "PageUp", "PageDown", "Up", "Down", "Left", "Right",
};

constexpr std::string_view kPunctuation = "',-./;=[]\\`";

template <class F>
void for_each_piece(std::string_view text, F&& f) {
  for (;;) {
    const auto plus = text.find('+');
    f(text.substr(0, plus));
    if (plus == std::string_view::npos) return;
    text.remove_prefix(plus + 1);
  }
}

enum class Role { Recording, Transient };

Validation validate(std::string_view accelerator, KeyNaming naming, Role role) {
  auto reserved = check_reserved(accelerator, naming);
  if (!reserved) return std::unexpected(std::move(reserved.error()));
  if (*reserved == ReservedVerdict::Accepted) return {};

  int modifiers = 0;
  std::optional<std::string_view> main_key;
  std::optional<std::string> error;
  for_each_piece(accelerator, [&](std::string_view piece) {
    if (error) return;
    const auto part = core::unicode::trim_unicode_white_space(piece);
    if (is_modifier_name(part)) {
      ++modifiers;
      return;
    }
    const bool valid = is_key_name(part, naming) || (role == Role::Recording && is_mouse_button_name(part));
    if (!valid) {
      error = invalid_key_error(piece);
    } else if (main_key) {
      error = std::string(kMultipleKeysError);
    } else {
      main_key = part;
    }
  });
  if (error) return std::unexpected(std::move(*error));

  if (!main_key) {
    if (role == Role::Recording && modifiers > 0) return {};
    return std::unexpected(std::string(kMissingMainKeyError));
  }
  if (modifiers > 0 || is_function_key(*main_key)) return {};
  if (role == Role::Recording) {
    if (is_mouse_button_name(*main_key)) return {};
    return std::unexpected(std::string(kRecordingModifierError));
  }
  if (is_named_key(*main_key, naming)) return {};
  return std::unexpected(std::string(kTransientModifierError));
}

}  // namespace

std::string invalid_key_error(std::string_view part) { return fmt::format("Invalid key: {}", part); }

std::expected<ReservedVerdict, std::string> check_reserved(std::string_view accelerator, KeyNaming naming) {
  if (accelerator.empty()) return std::unexpected(std::string(kEmptyAcceleratorError));
  std::string joined;
  for (const auto& part : split_accelerator(accelerator)) {
    if (!joined.empty()) joined += '+';
    joined += part;
  }
  const bool reserved =
      std::find(kReservedEverywhere.begin(), kReservedEverywhere.end(), joined) != kReservedEverywhere.end() ||
      (naming == KeyNaming::Mac &&
       std::find(kReservedOnMac.begin(), kReservedOnMac.end(), joined) != kReservedOnMac.end());
  if (reserved) return std::unexpected(std::string(kReservedError));
  if (accelerator == "Fn") {
    if (naming == KeyNaming::Control) return std::unexpected(std::string(kFnUnsupportedError));
    return ReservedVerdict::Accepted;
  }
  return ReservedVerdict::Undecided;
}

Validation validate_accelerator(std::string_view accelerator, KeyNaming naming) {
  return validate(accelerator, naming, Role::Recording);
}

Validation validate_transient_accelerator(std::string_view accelerator, KeyNaming naming) {
  return validate(accelerator, naming, Role::Transient);
}

bool is_modifier_name(std::string_view part) {
  return std::find(kModifierNames.begin(), kModifierNames.end(), part) != kModifierNames.end();
}

bool is_function_key(std::string_view part) {
  if (part.size() < 2 || part.size() > 3 || part.front() != 'F') return false;
  const auto digits = part.substr(1);
  if (digits.front() == '0') return false;
  unsigned number = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc{} && ptr == digits.data() + digits.size() && number >= 1 && number <= 24;
}

bool is_named_key(std::string_view part, KeyNaming naming) {
  if (part == "Fn") return naming == KeyNaming::Mac;
  return std::find(kNamedKeys.begin(), kNamedKeys.end(), part) != kNamedKeys.end();
}

bool is_key_name(std::string_view part, KeyNaming naming) {
  if (part.size() == 1) {
    const char c = part.front();
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || kPunctuation.find(c) != std::string_view::npos;
  }
  return is_function_key(part) || is_named_key(part, naming);
}

bool is_mouse_button_name(std::string_view part) {
  return part == "Mouse3" || part == "Mouse4" || part == "Mouse5";
}

std::vector<std::string> split_accelerator(std::string_view accelerator) {
  std::vector<std::string> parts;
  for_each_piece(accelerator, [&](std::string_view piece) {
    const auto part = core::unicode::trim_unicode_white_space(piece);
    if (!part.empty()) parts.emplace_back(part);
  });
  return parts;
}

std::string normalize_accelerator(std::string_view accelerator) {
  static constexpr std::array<std::string_view, 4> kModifierOrder = {"commandorcontrol", "alt", "shift", "super"};
  std::array<bool, 4> present{};
  std::vector<std::string> keys;
  for_each_piece(accelerator, [&](std::string_view piece) {
    const auto trimmed = core::unicode::trim_unicode_white_space(piece);
    if (trimmed.empty()) return;
    std::string part = core::unicode::to_lower(trimmed);
    if (part.empty()) return;
    if (part == "esc") part = "escape";
    if (part == "ctrl" || part == "control" || part == "cmdorctrl") part = "commandorcontrol";
    auto it = std::find(kModifierOrder.begin(), kModifierOrder.end(), part);
    if (it != kModifierOrder.end()) {
      present[static_cast<std::size_t>(it - kModifierOrder.begin())] = true;
    } else if (std::find(keys.begin(), keys.end(), part) == keys.end()) {
      keys.push_back(std::move(part));
    }
  });
  std::string out;
  auto append = [&](std::string_view s) {
    if (!out.empty()) out += '+';
    out += s;
  };
  for (std::size_t i = 0; i < kModifierOrder.size(); ++i) {
    if (present[i]) append(kModifierOrder[i]);
  }
  for (const auto& key : keys) append(key);
  return out;
}

std::string display_part(std::string_view part, KeyNaming naming) {
  const bool control = naming == KeyNaming::Control;
  if (part == "CommandOrControl") return control ? "Ctrl" : "Cmd";
  if (part == "Alt") return control ? "Alt" : "Opt";
  if (part == "Fn") return control ? "Fn" : "fn";
  struct Entry {
    std::string_view part;
    std::string_view shown;
  };
  static constexpr Entry kTable[] = {
      {"Control", "Ctrl"},           {"Ctrl", "Ctrl"},         {"LeftControl", "Left Ctrl"},
      {"RightControl", "Right Ctrl"}, {"LeftShift", "Left Shift"}, {"RightShift", "Right Shift"},
      {"LeftAlt", "Left Alt"},       {"RightAlt", "Right Alt"}, {"Escape", "Esc"},
      {"PageUp", "Page Up"},         {"PageDown", "Page Down"}, {"Up", "\u2191"},
      {"Down", "\u2193"},            {"Left", "\u2190"},        {"Right", "\u2192"},
      {"Mouse3", "Middle Click"},    {"Mouse4", "Mouse 4"},     {"Mouse5", "Mouse 5"},
  };
  for (const auto& e : kTable) {
    if (e.part == part) return std::string(e.shown);
  }
  // Shift, AltGr, Super, Space, Tab, Enter, … and anything unknown show as written.
  return std::string(part);
}

std::string format_hotkey_display(std::string_view accelerator, KeyNaming naming) {
  if (accelerator == "Fn") return "fn";
  if (accelerator.empty()) return {};
  std::string out;
  bool first = true;
  for_each_piece(accelerator, [&](std::string_view piece) {
    if (!first) out += " + ";
    first = false;
    out += display_part(core::unicode::trim_unicode_white_space(piece), naming);
  });
  return out;
}

std::optional<int> modifier_rank(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kOrder = {"CommandOrControl", "Control", "Shift",
                                                             "Alt",              "AltGr",   "Super"};
  auto it = std::find(kOrder.begin(), kOrder.end(), name);
  if (it == kOrder.end()) return std::nullopt;
  return static_cast<int>(it - kOrder.begin());
}

std::vector<std::string> sort_modifiers(std::vector<std::string> names) {
  auto rank = [](const std::string& n) { return modifier_rank(n).value_or(static_cast<int>(1) << 30); };
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return names;
}

}  // namespace ov::hotkey::service
