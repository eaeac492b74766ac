// System commands of the main page: message boxes, links under the link
// policy, the System Settings panes, the Accessibility check (which brings
// hotkey monitoring back once the permission is there) and the platform facts.

#include "app/commands/registry.h"
#include "app/ui/dialogs.h"
#include "app/hotkeys/hotkeys.h"
#include "app/install/packaging.h"
#include "app/ui/window.h"
#include "ov-core/config/links.h"
#include "ov-core/hooks.h"
#include "ov-core/log.h"
#include "ov-core/unicode.h"

namespace orvane::commands {
namespace {

constexpr std::string_view kTarget = "orvane_lib::commands::system";
// Opened through the platform's open_url by open_settings_pane, without the link policy that
// open_external_url applies.
constexpr std::string_view kMicrophonePaneUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
constexpr std::string_view kAccessibilityPaneUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

// Titled with the product name the application gave the framework.
MessageDialogRequest page_dialog(const ov::webview::Application& handle, std::string message, DialogButtons buttons) {
  // Every page dialog is an Info box with no detail text; only the message and the buttons differ.
  return MessageDialogRequest{.title = handle.context().product_name,
                              .message = std::move(message),
                              .detail = std::nullopt,
                              .kind = DialogKind::Info,
                              .buttons = std::move(buttons)};
}

CommandResult alert_dialog(App& app, const Json& args) {
  auto message = required_arg<std::string>("alert_dialog", args, "message");
  if (!message) return std::unexpected(message.error());
  // The dialog runs through run_blocking, so a throwing dialog becomes the rejection "the blocking
  // task failed". Otherwise the button choice is ignored and the page gets null.
  auto shown = run_blocking(app, [handle = app.app_handle, message = std::move(*message)]() mutable {
    return show_message_dialog(*handle, page_dialog(*handle, std::move(message), DialogButtons::one("OK")));
  });
  if (!shown) return std::unexpected(shown.error());
  return Json();
}

CommandResult confirm_dialog(App& app, const Json& args) {
  auto message = required_arg<std::string>("confirm_dialog", args, "message");
  if (!message) return std::unexpected(message.error());
  auto chosen = run_blocking(app, [handle = app.app_handle, message = std::move(*message)]() mutable {
    return show_message_dialog(*handle, page_dialog(*handle, std::move(message), DialogButtons::two("OK", "Cancel")));
  });
  if (!chosen) return std::unexpected(chosen.error());
  // The answer is true only for index 0, the first button "OK". Choosing "Cancel" gives 1, so the
  // answer is false.
  return Json(*chosen == 0);
}

CommandResult open_external_url(App& app, const Json& args) {
  auto url = required_arg<std::string>("open_external_url", args, "url");
  if (!url) return std::unexpected(url.error());
  // A link refused by the policy is an ordinary answer {"success": false, "error": text}, not a
  // rejection, so the page can show the reason.
  if (auto allowed = ov::core::config::check_external_link(*url); !allowed) {
    ov::core::log::warn(kTarget, "Blocked a link to a site that is not allowed ({}) [E-CMD-05]", allowed.error());
    return failure_answer(allowed.error());
  }
  if (auto opened = app.app_handle->backend().open_url(*url); !opened) {
    // The opener's text may carry the link; it goes to the page only.
    ov::core::log::warn(kTarget, "Could not open a link in the browser [E-CMD-06]");
    return failure_answer(opened.error());
  }
  return Json{{"success", true}};
}

CommandResult open_settings_pane(App& app, std::string_view url) {
  // The answer reports open_url's own boolean; a pane that fails to open is {"success": false}
  // with no error text.
  return Json{{"success", app.platform_object->open_url(url)}};
}

// After a granted Accessibility check: when monitoring failed for lack of a
// permission, and Input Monitoring allows it now, start it again.
void restart_monitoring_if_permitted(App& app) {
  // The cast gives null when the hotkey service is not an AppHotkeyService, and nothing happens.
  // Nothing happens either when monitoring did not fail for lack of a permission.
  auto slot = std::dynamic_pointer_cast<AppHotkeyService>(app.hotkey_service.get());
  if (!slot || !slot->service().monitor_lacks_permission()) return;
  // Without event taps the listen check is skipped and the restart is tried directly.
  if (app.event_taps) {
    switch (app.event_taps->check_listen_access()) {
      case ov::os::ListenAccess::Granted:
        break;
      case ov::os::ListenAccess::Denied:
        return;
      // Any other listen-access answer falls back to the Accessibility trust check, asked without
      // a prompt.
      default:
        if (!app.platform_object->accessibility_trusted(ov::platform::AccessibilityPrompt::No)) return;
    }
  }
  // Only a restart that actually happened pushes the settings snapshot to the main page as
  // "config-synced".
  if (slot->service().restart_unavailable_monitoring()) {
    emit_main(app, "config-synced", app.settings_store->settings_snapshot_json());
  }
}

std::expected<Json, std::string> accessibility_status(App& app, bool prompt) {
  // The task holds a weak reference, so an App already gone answers false rather than failing.
  auto trusted = run_blocking(app, [weak = std::weak_ptr(app.shared_from_this()), prompt] {
    auto locked = weak.lock();
    if (!locked) return false;
    // request_mac_accessibility passes prompt=true and may show the system prompt;
    // get_mac_accessibility_status only queries.
    const bool trusted = locked->platform_object->accessibility_trusted(prompt ? ov::platform::AccessibilityPrompt::Yes
                                                                               : ov::platform::AccessibilityPrompt::No);
    // The answer waits for the restart, so the page sees the hotkeys it brought back.
    if (trusted) restart_monitoring_if_permitted(*locked);
    return trusted;
  });
  if (!trusted) return std::unexpected(trusted.error());
  return Json{{"trusted", *trusted}};
}

// Runs a hook's command once, as a hook runs, with the trigger "test". The
// command is run as given; only the blank check looks at it trimmed.
CommandResult test_hook(App& app, const Json& args) {
  auto command = required_arg<std::string>("test_hook", args, "command");
  if (!command) return std::unexpected(command.error());
  // A command that is blank or only white space, e.g. "  \t", is answered ok=false without
  // starting any process.
  if (ov::core::unicode::trim_unicode_white_space(*command).empty()) {
    return Json{{"ok", false}, {"stdout", ""}, {"stderr", ""}, {"error", "No command provided"}};
  }
  // The configured timeout_ms is turned into the run's timeout by hook_timeout before the blocking
  // work starts.
  const auto timeout = ov::core::hooks::hook_timeout(app.settings_store->hooks_config().timeout_ms);
  auto result = run_blocking(app, [runtime = app.runtime, command = std::move(*command), timeout] {
    return ov::core::hooks::run_hook(command, ov::core::hooks::HookTrigger::Test, timeout, runtime->clock());
  });
  if (!result) return std::unexpected(result.error());
  Json answer{{"ok", result->ok}, {"stdout", result->stdout_text}, {"stderr", result->stderr_text}};
  // The "error" key is present only when the hook run reported one; stdout and stderr are always
  // sent, possibly empty.
  if (result->error) answer["error"] = *result->error;
  return answer;
}

}  // namespace

void register_system_commands(Registry& registry) {
  registry.add(Command{.name = "quit_app", .body = [](App& app, const Json&) -> CommandResult {
                         // "menu" is passed to quit as the reason for quitting; the page gets null
                         // back.
                         app.quit("menu");
                         return Json();
                       }});
  registry.add(Command{.name = "alert_dialog", .args = {"message"}, .body = alert_dialog});
  registry.add(Command{.name = "confirm_dialog", .args = {"message"}, .body = confirm_dialog});
  registry.add(Command{.name = "open_external_url", .args = {"url"}, .body = open_external_url});
  // The pane commands declare no arguments, so dispatch hands their bodies an empty object.
  registry.add(Command{.name = "open_microphone_privacy_settings",
                       .body = [](App& app, const Json&) { return open_settings_pane(app, kMicrophonePaneUrl); }});
  registry.add(Command{.name = "open_mac_accessibility_settings",
                       .body = [](App& app, const Json&) { return open_settings_pane(app, kAccessibilityPaneUrl); }});
  registry.add(Command{.name = "request_mac_accessibility",
                       .body = [](App& app, const Json&) -> CommandResult { return accessibility_status(app, true); }});
  registry.add(Command{.name = "get_mac_accessibility_status", .body = [](App& app, const Json&) -> CommandResult {
                         return accessibility_status(app, false);
                       }});
  registry.add(Command{.name = "test_hook", .args = {"command"}, .body = test_hook});
  registry.add(Command{.name = "get_platform_info", .body = [](App& app, const Json&) -> CommandResult {
                         // The Wayland flag is read atomically at call time, so the answer
                         // reflects the session state as it is when the page asks.
                         const bool is_wayland = app.wayland_session.load();
                         // store is true for every packaging kind except Standalone, as read from
                         // the environment through app.getenv.
                         const bool store = packaging_kind(app.getenv) != PackagingKind::Standalone;
                         // Keyboard access needs no grant outside a Wayland session.
                         return Json{{"platform", "darwin"},
                                     {"isWayland", is_wayland},
                                     {"store", store},
                                     {"needsKeyboardGrant", false}};
                       }});
}

}  // namespace orvane::commands
