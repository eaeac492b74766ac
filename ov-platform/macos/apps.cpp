/*
 * Turns the workspace's frontmost application into a dictation target and brings a target back to
 * the front. frontmost_app rejects this application and invalid pids, and builds an id from the
 * lower-cased bundle id or else from the display name. frontmost_target_id reduces the target to
 * the string that activate_app later takes: the bundle id or "pid:<n>". activate_app activates a
 * pid directly; for a bundle id it opens the application and waits on the clock for the system's
 * answer.
 */
#include "ov-platform/macos/apps.h"

#include <fmt/format.h>

#include <charconv>

#include "ov-core/runtime/completion.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::platform::macos {

std::string target_id_from_name(std::string_view name) {
  const std::string lowered = ov::core::unicode::to_lower(name);
  std::string id;
  // Lower-casing runs first on the whole text. Any other code point adds a dash, but only right
  // after a kept character. "  Mail -- 2 " gives "mail", then "mail-", then "mail-2"; the dash
  // from the trailing space is stripped after the loop.
  for (size_t i = 0; i < lowered.size();) {
    auto [cp, len] = ov::core::decode_utf8(lowered, i);
    i += len;
    if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) {
      id += static_cast<char>(cp);
    } else if (!id.empty() && id.back() != '-') {
      id += '-';
    }
  }
  while (!id.empty() && id.back() == '-') id.pop_back();
  return id.empty() ? std::string("unknown-application") : id;
}

std::optional<TargetApp> frontmost_app(const ov::os::Workspace& workspace) {
  const auto app = workspace.frontmost_application();
  if (!app) return std::nullopt;
  if (app->pid < 1 || app->pid == workspace.own_pid()) return std::nullopt;
  const std::string_view trimmed_name =
      app->localized_name ? ov::core::trim_ecmascript_whitespace(*app->localized_name) : std::string_view();
  std::string name = trimmed_name.empty() ? std::string(kUnknownApplicationName) : std::string(trimmed_name);

  const std::string bundle = app->bundle_id
                                 ? ov::core::unicode::to_lower(ov::core::trim_ecmascript_whitespace(*app->bundle_id))
                                 : std::string();
  // Both the own id reported by the workspace and the built-in constant are compared after
  // lower-casing, so a different process that carries this application's id in any case is also
  // rejected.
  const std::string own = ov::core::unicode::to_lower(workspace.own_bundle_id().value_or(std::string(kOwnBundleId)));
  if (!bundle.empty() && (bundle == own || bundle == kOwnBundleId)) return std::nullopt;
  std::string id = bundle.empty() ? target_id_from_name(name) : bundle;
  return TargetApp{std::move(id), std::move(name), app->bundle_id, app->pid};
}

std::optional<std::string> frontmost_target_id(const ov::os::Workspace& workspace) {
  const auto app = frontmost_app(workspace);
  if (!app) return std::nullopt;
  // The bundle id is returned untrimmed; activate_app trims it again before using it.
  if (app->bundle_id && !ov::core::trim_ecmascript_whitespace(*app->bundle_id).empty()) return app->bundle_id;
  if (app->pid) return fmt::format("pid:{}", *app->pid);
  return std::nullopt;
}

namespace {

std::optional<int32_t> parse_pid(std::string_view text) {
  // One leading '+' is accepted and a second is refused. A '-' reaches from_chars, which parses
  // it, and values beyond int32 range fail there.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Resolves to false when the workspace drops the completion without calling it.
struct AnswerGuard {
  std::shared_ptr<ov::core::runtime::Completion<bool>> answer;
  ~AnswerGuard() { answer->set(false); }
};

}  // namespace

std::expected<void, ServiceError> activate_app(ov::os::Workspace& workspace, ov::core::runtime::Clock& clock,
                                               std::string_view target_id) {
  const std::string_view id = ov::core::trim_ecmascript_whitespace(target_id);
  if (id.empty()) return {};
  if (id.starts_with("pid:")) {
    const auto pid = parse_pid(id.substr(4));
    if (!pid || *pid <= 0) return {};
    if (!workspace.running_application(*pid)) {
      return std::unexpected(ServiceError{fmt::format("no running app with pid {}", *pid)});
    }
    if (!workspace.activate(*pid)) return std::unexpected(ServiceError{fmt::format("could not activate pid {}", *pid)});
    return {};
  }
  const auto url = workspace.application_url(id);
  if (!url) return std::unexpected(ServiceError{fmt::format("no app with bundle id {}", id)});
  auto answer = std::make_shared<ov::core::runtime::Completion<bool>>();
  {
    auto guard = std::make_shared<AnswerGuard>(answer);
    workspace.open_application(
        *url, [guard](const ov::os::LaunchResult& result) { guard->answer->set(!result.has_value()); });
  }
  // nullopt means no answer arrived within the wait, which counts as success. Only an answered
  // false is an error, and the launch's own error text is not passed on.
  const auto succeeded = answer->wait_for(clock, kActivationAnswerWait);
  if (succeeded && !*succeeded) return std::unexpected(ServiceError{fmt::format("could not activate {}", id)});
  return {};
}

}  // namespace ov::platform::macos
