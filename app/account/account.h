#pragma once
// What signing in and out changes: the main window is told, the platform is
// reported once per signed-in period, the synchronised preferences come down,
// a transcription ticket is fetched ahead, a take kept while nobody was signed
// in is transcribed, and a live upload of a user who left is cancelled.

#include <chrono>
#include <memory>
#include <optional>

#include "app/app.h"
#include "ov-backend/session.h"
#include "ov-core/runtime/completion.h"

namespace orvane {

// The "auth-state-changed" payload: {authenticated, user}, user null when
// nobody is signed in.
Json auth_state_json(const std::optional<ov::backend::User>& user);

void on_signed_in(const std::shared_ptr<App>& app, const ov::backend::Session& session);
void on_signed_out(const std::shared_ptr<App>& app);

// After the start-up restore: handles the restored session, then follows
// every change of the signed-in user for the rest of the process (a token
// renewal for the same user is no change).
void start_account_watcher(const std::shared_ptr<App>& app);

// The longest anyone waits for the stored sign-in's restore before going on
// without it; the restore itself goes on.
inline constexpr std::chrono::milliseconds kSignInRestoreWait{2500};

// At start-up: waits at most kSignInRestoreWait for the stored sign-in's
// restore, then goes on without it (logged, E-ACC-01).
void wait_for_sign_in_restore(App& app, ov::core::runtime::Task<ov::core::runtime::Unit>& restore);

// POST /api/users/platform {platform, app_version}; nothing when signed out.
// Blocking; runs on the blocking pool.
void report_platform(App& app);

}  // namespace orvane
