// The main page's hotkey commands: store and bind a hotkey for one role, put
// the recording hotkey back to its default, show a hotkey as the settings
// screen writes it, and capture the next key combination the user presses.
// The hotkey service owns the grammar, the binding and the saving; these
// commands add the availability test, the check against the other roles, the
// end of a capture in progress and the page's answers.

#include "app/hotkeys/hotkeys.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <variant>

#include "app/commands/registry.h"
#include "ov-core/log.h"
#include "ov-hotkey/service/keys.h"

namespace orvane::commands {
namespace {

namespace hk = ov::hotkey::service;
using hk::HotkeyRole;
using hk::HotkeySetStatus;
using hk::KeyCode;

constexpr std::string_view kTarget = "orvane_lib::commands::hotkeys";
constexpr std::string_view kUnavailable = "Hotkeys are unavailable";
constexpr std::string_view kDefaultRecordingHotkey = "Control+Space";
constexpr auto kCaptureTime = std::chrono::seconds(10);
constexpr std::string_view kCaptureTimeoutHint =
    "Timed out waiting for hotkey input. If you are trying to use fn/Globe on macOS, open System Settings > Keyboard "
    "and set \"Press Globe key to\" to \"Do Nothing\". Fn works best on Apple built-in or Magic Keyboard hardware and "
    "may not be detectable on some external keyboards.";

struct RoleTexts {
  HotkeyRole role;
  std::string_view json;     // how the page names it
  std::string_view display;  // in the log line
  std::string_view label;    // in the conflict message
};
// In the order in which the conflict check visits the roles.
constexpr RoleTexts kRoles[] = {
    {HotkeyRole::Recording, "recording", "Recording", "recording hotkey"},
    {HotkeyRole::Secondary, "secondary", "Secondary", "second recording hotkey"},
    {HotkeyRole::Cancel, "cancel", "Cancel", "cancel transcription hotkey"},
    {HotkeyRole::Repaste, "repaste", "Repaste", "repaste hotkey"},
};

const RoleTexts& texts_of(HotkeyRole role) {
  return *std::find_if(std::begin(kRoles), std::end(kRoles), [&](const auto& r) { return r.role == role; });
}

std::optional<HotkeyRole> role_named(std::string_view name) {
  for (const auto& r : kRoles)
    if (r.json == name) return r.role;
  return std::nullopt;
}

// A role is its exact name, or an object whose one member is that name with
// the value null ({"cancel": null}); nothing else is one.
std::expected<HotkeyRole, std::string> role_arg(std::string_view command, const Json& args) {
  auto value = required_arg<Json>(command, args, "role");
  if (!value) return std::unexpected(value.error());
  std::optional<HotkeyRole> role;
  if (value->is_string()) {
    role = role_named(value->get_ref<const std::string&>());
  } else if (value->is_object() && value->size() == 1 && value->begin().value().is_null()) {
    role = role_named(value->begin().key());
  }
  if (!role) return std::unexpected(invalid_argument_text(command, "role", "unknown variant"));
  return *role;
}

std::shared_ptr<AppHotkeyService> hotkey_service_of(App& app) {
  return std::dynamic_pointer_cast<AppHotkeyService>(app.hotkey_service.get());
}

// Blocking work answers JSON; the bridge takes it as the command's value.
template <class F>
CommandResult blocking_json(App& app, F&& work) {
  auto answer = run_blocking(app, std::forward<F>(work));
  if (!answer) return std::unexpected(answer.error());
  return ov::webview::CommandValue(std::move(*answer));
}

// ----------------------------------------------------------------- setting

Json set_outcome_json(HotkeySetStatus status, std::string_view error = {}) {
  constexpr std::string_view kNames[] = {"saved", "conflict", "invalid", "unavailable"};
  Json out{{"outcome", std::string(kNames[static_cast<size_t>(status)])}};
  if (status != HotkeySetStatus::Saved) out["error"] = std::string(error);
  return out;
}

// Binds and stores through the service; a saved change gets its log line.
Json apply_hotkey(hk::HotkeyService& service, HotkeyRole role, const std::string& hotkey) {
  const auto outcome = service.validate_and_apply_hotkey(role, hotkey);
  if (outcome.status == HotkeySetStatus::Saved)
    ov::core::log::info(kTarget, "{} hotkey changed to {}", texts_of(role).display, hotkey);
  return set_outcome_json(outcome.status, outcome.message);
}

Json set_hotkey_now(App& app, HotkeyRole role, const std::string& hotkey) {
  auto kept = hotkey_service_of(app);
  if (!kept) return set_outcome_json(HotkeySetStatus::Unavailable, kUnavailable);
  auto& service = kept->service();
  // The page is done capturing once it sets a hotkey, whatever comes of it.
  if (auto monitor = service.running_monitor()) monitor->keyboard->cancel_capture();
  // The check and the change are not one step: two calls for different roles
  // with the same text can both succeed.
  if (auto other = hk::role_using_hotkey(service.bindings(), role, hotkey)) {
    return set_outcome_json(HotkeySetStatus::Conflict,
                            fmt::format("This hotkey is already used for {}.", texts_of(*other).label));
  }
  return apply_hotkey(service, role, hotkey);
}

CommandResult set_hotkey(App& app, const Json& args) {
  auto role = role_arg("set_hotkey", args);
  if (!role) return std::unexpected(role.error());
  auto hotkey = required_arg<std::string>("set_hotkey", args, "hotkey");
  if (!hotkey) return std::unexpected(hotkey.error());
  return blocking_json(app,
                       [&app, role = *role, hotkey = std::move(*hotkey)] { return set_hotkey_now(app, role, hotkey); });
}

// Neither ends a capture nor checks the other roles: the default is bound
// even when another role uses it.
CommandResult reset_hotkey_to_default(App& app, const Json&) {
  return blocking_json(app, [&app] {
    auto kept = hotkey_service_of(app);
    if (!kept) return set_outcome_json(HotkeySetStatus::Unavailable, kUnavailable);
    return apply_hotkey(kept->service(), HotkeyRole::Recording, std::string(kDefaultRecordingHotkey));
  });
}

CommandResult format_hotkey(App&, const Json& args) {
  auto hotkey = required_arg<std::string>("format_hotkey", args, "hotkey");
  if (!hotkey) return std::unexpected(hotkey.error());
  return Json(hk::format_hotkey_display(*hotkey, hk::KeyNaming::Mac));
}

// ----------------------------------------------------------------- capture

struct Captured {
  std::string hotkey;
};
struct CaptureCancelled {};
struct CaptureTimedOut {};
struct CaptureFailed {
  std::string error;
};
using CaptureOutcome = std::variant<Captured, CaptureCancelled, CaptureTimedOut, CaptureFailed>;

// The name a modifier key has when it alone is captured; none for other keys.
std::optional<std::string_view> side_name(KeyCode code) {
  switch (code) {
    case hk::keys::kLeftControl:
      return "LeftControl";
    case hk::keys::kRightControl:
      return "RightControl";
    case hk::keys::kLeftShift:
      return "LeftShift";
    case hk::keys::kRightShift:
      return "RightShift";
    case hk::keys::kLeftAlt:
      return "LeftAlt";
    case hk::keys::kRightAlt:
      return "RightAlt";
    case hk::keys::kLeftMeta:
    case hk::keys::kRightMeta:
      return "CommandOrControl";
    default:
      return std::nullopt;
  }
}

// The names of the held modifiers, each kind once, in the written order.
std::vector<std::string> modifier_parts(const std::set<KeyCode>& held) {
  bool command = false, control = false, shift = false, alt = false;
  for (KeyCode code : held) {
    auto key = hk::modifier_key(code);
    if (!key) continue;
    command |= key->kind == hk::ModifierKind::Meta;
    control |= key->kind == hk::ModifierKind::Control;
    shift |= key->kind == hk::ModifierKind::Shift;
    alt |= key->kind == hk::ModifierKind::Alt;
  }
  std::vector<std::string> parts;
  if (command) parts.emplace_back("CommandOrControl");
  if (control) parts.emplace_back("Control");
  if (shift) parts.emplace_back("Shift");
  if (alt) parts.emplace_back("Alt");
  if (parts.size() >= 2) parts = hk::sort_modifiers(std::move(parts));
  return parts;
}

// Reads key transitions until one makes a hotkey text: a main key with the
// held modifiers on its press, Fn on its press, or a modifier-only
// combination on the first release of one of its keys.
CaptureOutcome read_capture(ov::core::runtime::Clock& clock, hk::CaptureChannel& channel,
                            ov::core::runtime::Instant deadline, const std::vector<KeyCode>& held_at_start) {
  std::set<KeyCode> held(held_at_start.begin(), held_at_start.end());
  std::optional<std::string> candidate;
  for (;;) {
    auto message = channel.recv_until(clock, deadline);
    if (!message) {
      if (message.error() == ov::core::runtime::RecvError::Closed) return CaptureCancelled{};
      return CaptureTimedOut{};
    }
    const auto [code, pressed] = *message;
    if (!pressed) {
      held.erase(code);
      if (hk::is_modifier_key_code(code) && candidate) return Captured{*candidate};
      continue;
    }
    if (code == hk::keys::kFn) return Captured{"Fn"};
    held.insert(code);
    auto parts = modifier_parts(held);
    const auto name = hk::is_modifier_key_code(code) ? std::nullopt : hk::key_name(code);
    if (name) {
      parts.emplace_back(*name);
      return Captured{fmt::format("{}", fmt::join(parts, "+"))};
    }
    if (parts.size() >= 2) {
      candidate = fmt::format("{}", fmt::join(parts, "+"));
    } else if (parts.size() == 1) {
      std::vector<KeyCode> modifiers;
      std::copy_if(held.begin(), held.end(), std::back_inserter(modifiers), hk::is_modifier_key_code);
      // One key: its side name; both keys of one kind: the kind's name.
      candidate = modifiers.size() == 1 ? std::string(*side_name(modifiers.front())) : parts.front();
    }
  }
}

CaptureOutcome capture_now(App& app) {
  auto& clock = app.clock();
  const auto deadline = clock.now() + kCaptureTime;
  auto kept = hotkey_service_of(app);
  if (!kept) return CaptureFailed{std::string(kUnavailable)};
  auto& service = kept->service();
  service.wait_for_monitor_start(deadline);
  auto ensured = service.ensure_monitor(false);
  if (std::holds_alternative<hk::StillStarting>(ensured)) return CaptureTimedOut{};
  if (auto* failure = std::get_if<std::string>(&ensured)) return CaptureFailed{*failure};
  const hk::MonitorPtr monitor = std::get<hk::MonitorPtr>(ensured);

  // A hold-to-talk in progress ends here: the keys now belong to the capture.
  service.gestures().reset_gestures();
  auto channel = std::make_shared<hk::CaptureChannel>();
  const auto start = monitor->keyboard->begin_capture(channel);
  auto outcome = read_capture(clock, *channel, deadline, start.held_modifiers);
  // A newer capture's slot is left alone.
  monitor->keyboard->end_capture(start.generation);
  auto& handler = service.gestures().handler();
  handler.set_key_held(false);
  handler.set_stop_after_start(false);
  return outcome;
}

bool needs_confirmation(HotkeyRole role, std::string_view hotkey) {
  if (role != HotkeyRole::Recording && role != HotkeyRole::Secondary) return false;
  const auto parts = hk::split_accelerator(hotkey);
  return parts.size() == 1 && hk::is_modifier_name(parts.front());
}

Json capture_outcome_json(HotkeyRole role, const CaptureOutcome& outcome) {
  if (auto* captured = std::get_if<Captured>(&outcome)) {
    return Json{{"outcome", "captured"},
                {"hotkey", captured->hotkey},
                {"needsConfirmation", needs_confirmation(role, captured->hotkey)}};
  }
  if (std::holds_alternative<CaptureCancelled>(outcome)) return Json{{"outcome", "cancelled"}};
  if (std::holds_alternative<CaptureTimedOut>(outcome)) {
    Json out{{"outcome", "timedOut"}};
    if (role == HotkeyRole::Recording || role == HotkeyRole::Secondary) out["hint"] = std::string(kCaptureTimeoutHint);
    return out;
  }
  return Json{{"outcome", "failed"}, {"error", std::get<CaptureFailed>(outcome).error}};
}

// Blocks one pool thread for up to ten seconds.
CommandResult capture_hotkey(App& app, const Json& args) {
  auto role = role_arg("capture_hotkey", args);
  if (!role) return std::unexpected(role.error());
  return blocking_json(app, [&app, role = *role] { return capture_outcome_json(role, capture_now(app)); });
}

}  // namespace

void register_hotkey_commands(Registry& registry) {
  registry.add(Command{.name = "set_hotkey", .args = {"role", "hotkey"}, .body = set_hotkey});
  registry.add(Command{.name = "reset_hotkey_to_default", .body = reset_hotkey_to_default});
  registry.add(Command{.name = "format_hotkey", .args = {"hotkey"}, .body = format_hotkey});
  registry.add(Command{.name = "capture_hotkey", .args = {"role"}, .body = capture_hotkey});
}

}  // namespace orvane::commands
