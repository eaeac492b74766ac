// Sign-in commands of the main page (code request, code check, sign-out, who
// is signed in) and the account deletion. The session, its storage and what a
// change of the signed-in user sets off belong to the service client and the
// account layer; these bodies only drive them and shape the answers.

#include "ov-backend/auth.h"

#include <mutex>
#include <tuple>

#include "app/account/account.h"
#include "app/commands/registry.h"
#include "ov-backend/api.h"
#include "ov-core/config/manager.h"

namespace orvane::commands {
namespace {

namespace backend = ov::backend;

constexpr std::string_view kVerifyFailedText = "Sign-in failed. Please try again.";
constexpr std::string_view kDeleteSignedOutText = "Please sign in before deleting your account.";
constexpr std::string_view kDeleteFailedText = "Failed to delete account";

// {"success":…[,"data":{"user":…}][,"error":…]}: keys without a value are left out.
Json auth_result(bool success, const std::optional<backend::User>& user = std::nullopt,
                 std::optional<std::string> error = std::nullopt) {
  Json out = Json::object();
  out["success"] = success;
  if (user) out["data"] = Json{{"user", backend::user_to_json(*user)}};
  if (error) out["error"] = std::move(*error);
  return out;
}

CommandResult request_otp(App& app, const Json& args) {
  auto email = required_arg<std::string>("request_otp", args, "email");
  if (!email) return std::unexpected(email.error());
  auto sent = backend::request_sign_in_code(app.auth(), *email);
  if (sent) return auth_result(true);
  return auth_result(false, std::nullopt, sent.error().message);
}

CommandResult verify_otp(App& app, const Json& args) {
  auto email = required_arg<std::string>("verify_otp", args, "email");
  if (!email) return std::unexpected(email.error());
  auto token = required_arg<std::string>("verify_otp", args, "token");
  if (!token) return std::unexpected(token.error());
  auto verified = backend::verify_sign_in_code(app.auth(), *email, *token);
  if (!verified) return auth_result(false, std::nullopt, verified.error().message);
  auto& session = *verified;
  if (!session) return auth_result(false, std::nullopt, std::string(kVerifyFailedText));
  backend::User user;
  {
    // Storing a new session never interleaves with a renewal or a sign-out;
    // the change of user is announced once the lock is let go.
    auto& auth = app.auth();
    std::lock_guard refresh(auth.refresh_lock);
    backend::save_session(auth, session);
    user = session->user;
    backend::set_session(auth, std::move(*session));
  }
  return auth_result(true, user);
}

CommandResult auth_sign_out(App& app, const Json&) {
  auto out = backend::sign_out(app.auth());
  return out ? auth_result(true) : auth_result(false, std::nullopt, std::move(out.error()));
}

CommandResult auth_get_current_user(App& app, const Json&) {
  // The answer waits for the stored sign-in's restore, but no longer than
  // start-up does. Waiting for as long as the restore takes, as this command
  // was first described, held a pool thread per call while a slow network
  // held the restore; the page hears a user restored later from
  // "auth-state-changed".
  auto& restored = app.auth().restore_done;
  const auto deadline = app.clock().now() + kSignInRestoreWait;
  for (auto [done, version] = restored.get_versioned(); !done;) {
    auto changed = restored.wait_changed(app.clock(), version, deadline);
    if (!changed) break;
    std::tie(done, version) = *changed;
  }
  auto user = backend::current_user(app.auth());
  return user ? backend::user_to_json(*user) : Json();
}

// The `error` text of an answer when it is a non-empty text.
std::optional<std::string> answer_error(const Json& answer) {
  const std::string* text = ov::core::json::string_member(answer, "error");
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

CommandResult auth_delete_account(App& app, const Json&) {
  if (!backend::is_signed_in(app.auth())) return auth_result(false, std::nullopt, std::string(kDeleteSignedOutText));
  auto answer = backend::api_request(*app.backend, backend::ApiRequest::to(backend::endpoints::kDeleteAccount));
  if (!answer) {
    const auto& error = answer.error();
    std::string text = error.kind == backend::ApiError::Kind::Http
                           ? answer_error(error.http->body).value_or(std::string(kDeleteFailedText))
                           : backend::api_error_text(error);
    return auth_result(false, std::nullopt, std::move(text));
  }
  if (ov::core::json::bool_member(*answer, "success") != true) {
    return auth_result(false, std::nullopt, answer_error(*answer).value_or(std::string(kDeleteFailedText)));
  }
  {
    // A fresh device: default settings and no sync stamps. A failed write is
    // logged by the store and does not undo the deletion.
    auto locked = app.settings_store->lock();
    locked.user() = ov::core::config::default_user_config();
    locked.sync() = ov::core::config::ConfigSyncState{};
    (void)locked.save();
  }
  (void)backend::sign_out(app.auth());
  return auth_result(true);
}

}  // namespace

void register_auth_commands(Registry& registry) {
  registry.add(Command{.name = "request_otp", .args = {"email"}, .body = request_otp});
  registry.add(Command{.name = "verify_otp", .args = {"email", "token"}, .body = verify_otp});
  registry.add(Command{.name = "auth_sign_out", .body = auth_sign_out});
  registry.add(Command{.name = "auth_get_current_user", .body = auth_get_current_user});
  registry.add(Command{.name = "auth_delete_account", .body = auth_delete_account});
}

}  // namespace orvane::commands
