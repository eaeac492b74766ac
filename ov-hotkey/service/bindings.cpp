/*
 * Turns accelerator texts into bindings and matches them against the set of held keys.
 * parse_binding yields sorted, deduplicated modifiers and at most one key, and modifiers_match
 * decides whether the held modifier keys fit them. KeyboardState::apply feeds each press or
 * release into the pressed set. Unless a capture slot is filled, it then drives each binding's
 * active flag and emits Pressed, Released or OtherKeyPressed events. The capture methods swap that
 * logic for forwarding raw transitions, and run_dispatcher pumps a channel of transitions through
 * apply into a sink.
 */
#include "ov-hotkey/service/bindings.h"

#include <algorithm>

#include <fmt/format.h>

#include "ov-core/unicode.h"

namespace ov::hotkey::service {
namespace {

// Exact, case-sensitive lookup, so ctrl is unknown where Ctrl passes. Several names share one
// modifier, and CmdOrCtrl and CommandOrControl both give Meta.
std::optional<Modifier> modifier_for_token(std::string_view token) {
  using K = ModifierKind;
  using S = ModifierSide;
  struct Entry {
    std::string_view name;
    Modifier modifier;
  };
  static constexpr Entry kTable[] = {
      {"Ctrl", {K::Control, S::Any}},        {"Control", {K::Control, S::Any}},
      {"LeftControl", {K::Control, S::Left}}, {"RightControl", {K::Control, S::Right}},
      {"Shift", {K::Shift, S::Any}},          {"LeftShift", {K::Shift, S::Left}},
      {"RightShift", {K::Shift, S::Right}},   {"Alt", {K::Alt, S::Any}},
      {"Option", {K::Alt, S::Any}},           {"LeftAlt", {K::Alt, S::Left}},
      {"AltGr", {K::Alt, S::Right}},          {"RightAlt", {K::Alt, S::Right}},
      {"Cmd", {K::Meta, S::Any}},             {"Command", {K::Meta, S::Any}},
      {"Meta", {K::Meta, S::Any}},            {"Super", {K::Meta, S::Any}},
      {"CmdOrCtrl", {K::Meta, S::Any}},       {"CommandOrControl", {K::Meta, S::Any}},
  };
  for (const auto& e : kTable) {
    if (e.name == token) return e.modifier;
  }
  return std::nullopt;
}

bool side_fits(ModifierSide required, ModifierSide pressed) {
  return required == ModifierSide::Any || required == pressed;
}

bool satisfies(const Modifier& required, const ModifierKey& key) {
  return required.kind == key.kind && side_fits(required.side, key.side);
}

// Folds the forward and back button codes onto Mouse5 and Mouse4, so a binding parsed from Mouse4
// or Mouse5 fires for either code.
KeyCode normalise_mouse(KeyCode code) {
  if (code == keys::kMouseForward) return keys::kMouse5;
  if (code == keys::kMouseBack) return keys::kMouse4;
  return code;
}

}  // namespace

std::expected<Binding, std::string> parse_binding(std::string_view accelerator) {
  Binding binding;
  std::string_view rest = accelerator;
  for (;;) {
    const auto plus = rest.find('+');
    // The last slice takes the whole remainder, since substr with npos reaches the end.
    const std::string_view token = core::unicode::trim_unicode_white_space(rest.substr(0, plus));
    // Empty slices, such as the one between the two pluses of Ctrl++A, are skipped rather than
    // rejected.
    if (!token.empty()) {
      if (auto modifier = modifier_for_token(token)) {
        binding.modifiers.push_back(*modifier);
      } else {
        auto code = key_code_for_token(token);
        // An unknown token is reported before a second key is noticed. The message quotes the
        // trimmed token and the accelerator as given.
        if (!code) return std::unexpected(fmt::format("unknown key `{}` in `{}`", token, accelerator));
        if (binding.key) return std::unexpected(fmt::format("more than one key in `{}`", accelerator));
        binding.key = code;
      }
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Fails only when no token survived, as for an empty text, a lone plus or blank text.
  if (binding.modifiers.empty() && !binding.key) {
    return std::unexpected(fmt::format("empty accelerator `{}`", accelerator));
  }
  // Sorting and dropping repeats makes Shift+Ctrl equal Ctrl+Shift and folds Ctrl+Control into one
  // entry. Alt and LeftAlt stay distinct because their sides differ.
  std::sort(binding.modifiers.begin(), binding.modifiers.end());
  binding.modifiers.erase(std::unique(binding.modifiers.begin(), binding.modifiers.end()), binding.modifiers.end());
  return binding;
}

bool modifiers_match(std::span<const Modifier> required, bool exact, const PressedKeys& pressed) {
  // Every requirement needs some held modifier key that fits it. One key may fit several
  // requirements, and keys that are not modifiers are ignored.
  for (const auto& req : required) {
    bool found = false;
    for (KeyCode code : pressed) {
      auto key = modifier_key(code);
      if (key && satisfies(req, *key)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (!exact) return true;

  // Right Alt is AltGr on many layouts, which reports a Control key with it.
  bool alt_gr_only = false;
  {
    int alts = 0;
    bool right_alt = false;
    for (const auto& req : required) {
      if (req.kind == ModifierKind::Alt) {
        ++alts;
        right_alt = right_alt || req.side == ModifierSide::Right;
      }
    }
    // Tolerance applies only when the single Alt requirement is right-sided. Requiring RightAlt
    // and Alt counts two Alts, so a held Control then breaks exactness.
    alt_gr_only = alts == 1 && right_alt;
  }
  // With exact set, every held modifier key must fit some requirement, so with nothing required
  // any held modifier fails.
  for (KeyCode code : pressed) {
    auto key = modifier_key(code);
    if (!key) continue;
    if (std::any_of(required.begin(), required.end(), [&](const Modifier& req) { return satisfies(req, *key); })) {
      continue;
    }
    if (alt_gr_only && key->kind == ModifierKind::Control) continue;
    return false;
  }
  return true;
}

// Closing the capture channel ends a receiver still waiting on it.
KeyboardState::~KeyboardState() {
  if (capture_) capture_->sender->close();
}

// active is cleared, so replacing a binding that is mid-press drops its pending release.
void KeyboardState::insert_binding(BindingId id, Binding binding, bool exact) {
  binding.exact = exact;
  binding.active = false;
  std::lock_guard lock(mutex_);
  bindings_.insert_or_assign(id, std::move(binding));
}

void KeyboardState::remove_binding(BindingId id) {
  std::lock_guard lock(mutex_);
  bindings_.erase(id);
}

std::optional<Binding> KeyboardState::binding(BindingId id) const {
  std::lock_guard lock(mutex_);
  auto it = bindings_.find(id);
  if (it == bindings_.end()) return std::nullopt;
  return it->second;
}

std::vector<HotkeyEvent> KeyboardState::apply(KeyCode raw_code, bool pressed) {
  const KeyCode code = normalise_mouse(raw_code);
  std::vector<HotkeyEvent> events;
  std::lock_guard lock(mutex_);
  const bool code_is_modifier = is_modifier_key_code(code);
  if (pressed) {
    // A press of a code already held changes nothing and is not forwarded to a capture either, so
    // auto-repeat fires at most once.
    if (!pressed_.insert(code).second) return events;  // a repeated press
    // pressed_ was already updated, so the held set stays current during a capture even though
    // bindings are not evaluated.
    if (capture_) {
      capture_->sender->send({code, true});
      return events;
    }
    // A modifier-only binding may fire only when the key just pressed is a modifier and every held
    // key is a modifier.
    bool only_modifiers_down = false;
    if (code_is_modifier) {
      only_modifiers_down = std::all_of(pressed_.begin(), pressed_.end(), is_modifier_key_code);
    }
    for (auto& [id, b] : bindings_) {
      if (b.active) {
        // An active binding fires nothing new; a modifier-only one reports each fresh non-modifier
        // press as OtherKeyPressed.
        if (!b.key && !code_is_modifier) events.push_back({HotkeyEventKind::OtherKeyPressed, id});
        continue;
      }
      if (b.key) {
        if (*b.key == code && modifiers_match(b.modifiers, b.exact, pressed_)) {
          b.active = true;
          events.push_back({HotkeyEventKind::Pressed, id});
        }
      } else if (only_modifiers_down && modifiers_match(b.modifiers, true, pressed_)) {
        b.active = true;
        events.push_back({HotkeyEventKind::Pressed, id});
      }
    }
    return events;
  }

  // Erased before the capture check, so the held set stays accurate across a capture.
  pressed_.erase(code);
  if (capture_) {
    capture_->sender->send({code, false});
    return events;
  }
  for (auto& [id, b] : bindings_) {
    if (!b.active) continue;
    const bool own_key = b.key && *b.key == code;
    // The loose test is used so that releasing an extra modifier that was never required does not
    // end the binding. Releasing a required one does.
    if (own_key || (code_is_modifier && !modifiers_match(b.modifiers, false, pressed_))) {
      b.active = false;
      events.push_back({HotkeyEventKind::Released, id});
    }
  }
  return events;
}

KeyboardState::CaptureStart KeyboardState::begin_capture(std::shared_ptr<CaptureChannel> sender) {
  std::lock_guard lock(mutex_);
  if (capture_) capture_->sender->close();
  const auto generation = ++capture_counter_;
  capture_ = CaptureSlot{generation, std::move(sender)};
  // With every binding inactive, releases that arrive during or after the capture emit no Released
  // for presses fired before it.
  for (auto& [id, b] : bindings_) b.active = false;
  CaptureStart start{generation, {}};
  for (KeyCode code : pressed_) {
    if (is_modifier_key_code(code)) start.held_modifiers.push_back(code);
  }
  // pressed_ is unordered, so the held modifiers are sorted to give a stable ascending list.
  std::sort(start.held_modifiers.begin(), start.held_modifiers.end());
  return start;
}

void KeyboardState::end_capture(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // A stale generation is ignored, so an older capture ending late cannot clear a newer one.
  if (capture_ && capture_->generation == generation) {
    capture_->sender->close();
    capture_.reset();
  }
}

void KeyboardState::cancel_capture() {
  std::lock_guard lock(mutex_);
  if (capture_) {
    capture_->sender->close();
    capture_.reset();
  }
}

bool KeyboardState::capture_active() const {
  std::lock_guard lock(mutex_);
  return capture_.has_value();
}

PressedKeys KeyboardState::pressed_keys() const {
  std::lock_guard lock(mutex_);
  return pressed_;
}

void run_dispatcher(std::shared_ptr<DispatchChannel> channel, std::shared_ptr<KeyboardState> state,
                    HotkeyEventSink sink) {
  // Loops until recv yields nothing. Each transition's events reach sink in the order apply
  // produced them.
  while (auto message = channel->recv()) {
    auto events = state->apply(message->code, message->pressed);
    for (const auto& event : events) sink(event);
  }
}

}  // namespace ov::hotkey::service
