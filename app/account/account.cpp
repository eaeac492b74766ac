/*
 * Reacts to sign-in and sign-out. A subscription on the session cell queues work on the runtime,
 * and handle_session_change, under the account mutex, compares the cell with the last version
 * handled and calls on_signed_in or on_signed_out. on_signed_in starts blocking jobs and notifies
 * the main window; on_signed_out undoes the signed-in state. start_account_watcher records the
 * current version and handles an already restored session itself.
 */
#include "app/account/account.h"

#include "app/account/sync/prefs_sync.h"
#include "app/ui/window.h"
#include "ov-backend/api.h"
#include "ov-backend/transcription.h"
#include "ov-core/log.h"

namespace orvane {
namespace {

namespace backend = ov::backend;
namespace log = ov::core::log;

constexpr std::string_view kTarget = "orvane_lib::account";

// Handles the newest announcement not yet handled, one at a time.
void handle_session_change(const std::shared_ptr<App>& app) {
  // Serialises with every other handler and with start_account_watcher, so seen_version is read
  // and advanced by one task at a time.
  std::lock_guard lock(app->account.mutex);
  auto& cell = app->auth().session;
  // No result means the cell is not past seen_version, as for a later task after an earlier one
  // already handled the newest change.
  auto changed = cell.wait_changed(app->clock(), app->account.seen_version, app->clock().now());
  if (!changed) return;
  app->account.seen_version = changed->second;
  if (changed->first)
    on_signed_in(app, *changed->first);
  else
    on_signed_out(app);
}

}  // namespace

Json auth_state_json(const std::optional<backend::User>& user) {
  Json out = Json::object();
  out["authenticated"] = user.has_value();
  out["user"] = user ? backend::user_to_json(*user) : Json(nullptr);
  return out;
}

void wait_for_sign_in_restore(App& app, ov::core::runtime::Task<ov::core::runtime::Unit>& restore) {
  if (restore.valid() && !restore.join_for(app.clock(), kSignInRestoreWait)) {
    log::warn(kTarget, "Sign-in restore took longer than {} ms; continuing startup [E-ACC-01]",
              kSignInRestoreWait.count());
  }
}

void report_platform(App& app) {
  if (!backend::is_signed_in(app.auth())) return;
  backend::usage_check_in(*app.backend, Json{{"platform", "mac"}, {"app_version", app.version}});
}

void on_signed_in(const std::shared_ptr<App>& app, const backend::Session& session) {
  log::info(kTarget, "Signed in");
  std::weak_ptr<App> weak = app;
  // exchange returns the old value, so only the first sign-in since the last sign-out reports; a
  // second sign-in without a sign-out skips it.
  if (!app->account.platform_reported.exchange(true)) {
    // Each job holds a weak reference and does nothing once App is gone.
    app->runtime->spawn_blocking([weak] {
      if (auto a = weak.lock()) report_platform(*a);
    });
  }
  app->runtime->spawn_blocking([weak] {
    if (auto a = weak.lock()) download_preferences(*a);
  });
  if (auto tickets = app->backend->tickets) {
    app->runtime->spawn_blocking([tickets] { backend::fetch_transcribe_ticket(tickets); });
  }
  emit_main(*app, "auth-state-changed", auth_state_json(session.user));
  // A take kept because nobody was signed in is transcribed now.
  if (auto kept = app->kept_recordings.get()) kept->resume_kept_take();
}

void on_signed_out(const std::shared_ptr<App>& app) {
  log::info(kTarget, "Signed out");
  app->account.platform_reported.store(false);
  backend::detach_live_upload(*app->backend);
  if (auto indicator = app->indicator_handle.get()) (void)indicator->emit_retry_state(false, 0, 0);
  emit_main(*app, "auth-state-changed", auth_state_json(std::nullopt));
}

void start_account_watcher(const std::shared_ptr<App>& app) {
  auto& cell = app->auth().session;
  // Held across subscribe and reading the version: a handler spawned in between blocks on the same
  // mutex until seen_version is set, so it compares against the current version and does not
  // repeat the restored session's sign-in below.
  std::lock_guard lock(app->account.mutex);
  std::weak_ptr<App> weak = app;
  // Announcements arrive on the thread that changed the session; the
  // handling runs on the runtime so that the announcer is never held up.
  (void)cell.subscribe([weak](const backend::SessionCell::Value&) {
    auto app = weak.lock();
    // No handling once quitting has begun.
    if (!app || app->quitting.load()) return;
    app->runtime->spawn([weak] {
      if (auto a = weak.lock()) handle_session_change(a);
    });
  });
  app->account.seen_version = cell.version();
  if (auto restored = cell.get()) on_signed_in(app, *restored);
}

}  // namespace orvane
