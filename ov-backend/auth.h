#pragma once
// The authentication part of the service client: requests to the hosted
// authentication service, the session cell, freshness with single-flight
// renewal, the background refresh loop, the start-up restore and both
// sign-outs.
//
// Operations that wait (network, storage, the refresh lock) block the calling
// thread for as long as a renewal may take (its 30 s budget and a last
// request). Run them on the runtime's blocking pool (spawn_blocking); the
// refresh loop and the background server sign-out do so themselves. A caller
// on the small worker pool does not starve it either: a renewal, and a wait
// for someone else's renewal, run inside a BlockingRegion, so the pool starts
// another worker for as long as they last.
// Lock order: the refresh lock before the session store's lock; the session
// cell's own lock is held only for a copy or a swap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ov-backend/http.h"
#include "ov-backend/session.h"
#include "ov-backend/session_store.h"
#include "ov-core/json.h"
#include "ov-core/runtime/clock.h"
#include "ov-core/runtime/pool.h"
#include "ov-core/runtime/watch_cell.h"

namespace ov::backend {

inline constexpr std::string_view kSessionExpiredText = "Your session expired. Please sign in again.";

struct AuthError {
  std::string message;
  std::optional<std::string> code;
  std::optional<uint16_t> status;
  // No answer at all, or 502/503/504: may pass by itself.
  bool transient = false;
  bool operator==(const AuthError&) const = default;
};

// The message alone without a status, "HTTP {status}" without a code,
// "HTTP {status} {code}" otherwise.
std::string fmt_auth_error(const AuthError& error);

struct RefreshError {
  enum class Kind {
    Expired,  // rejected: the session was cleared and its storage removed
    Failed,   // could not be completed: the session was kept
  };
  Kind kind = Kind::Failed;
  // Meant for the user.
  std::string text;
};

// Freshness margins in seconds. Anything below the minimum counts as the
// minimum; the forced margin always renews.
inline constexpr uint64_t kMinimumMarginSecs = 90;
inline constexpr uint64_t kForcedRefresh = UINT64_MAX;

// The handle of the running refresh loop. Aborting stops it before its next
// tick; a tick in progress finishes.
class RefreshLoopHandle {
 public:
  struct State;
  RefreshLoopHandle() = default;
  explicit RefreshLoopHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void abort() const;
  bool aborted() const;
  // Counts finished ticks; lets observers wait for the loop's progress.
  const core::runtime::WatchCell<uint64_t>& ticks() const;

 private:
  std::shared_ptr<State> state_;
};

// The lock of session renewals. Announcements of the session cell made while
// the calling thread holds it are delivered once that thread lets go, so a
// listener may itself ask for a fresh session.
class RefreshLock {
 public:
  void lock();
  void unlock();
  bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }
  // Runs `announce` now, or when this thread lets go of the lock.
  void after_unlock(std::function<void()> announce);

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
  // Touched only by the holder.
  std::vector<std::function<void()>> pending_;
};

// The session cell: the signed-in session, replaced at once by every write,
// and its announcements (a change of the signed-in user), which wait until
// the writer's thread has let go of the refresh lock.
class SessionCell {
 public:
  using Value = std::optional<Session>;
  using Callback = core::runtime::WatchCell<Value>::Callback;

  explicit SessionCell(RefreshLock& refresh_lock) : refresh_lock_(refresh_lock) {}

  Value get() const;
  // The number of announcements so far.
  uint64_t version() const { return announced_.version(); }
  // Waits for an announcement after version `seen`: the value it announced
  // and its version; nullopt at the deadline.
  std::optional<std::pair<Value, uint64_t>> wait_changed(core::runtime::Clock& clock, uint64_t seen,
                                                         core::runtime::Instant deadline) const {
    return announced_.wait_changed(clock, seen, deadline);
  }
  // Called after each announcement, on the announcing thread.
  uint64_t subscribe(Callback callback) { return announced_.subscribe(std::move(callback)); }
  void unsubscribe(uint64_t id) { announced_.unsubscribe(id); }

  // `edit` changes the value and returns whether the signed-in user changed.
  void modify(const std::function<bool(Value&)>& edit);

 private:
  RefreshLock& refresh_lock_;
  mutable std::mutex mutex_;
  Value value_;
  core::runtime::WatchCell<Value> announced_;
};

class AuthClient : public std::enable_shared_from_this<AuthClient> {
 public:
  struct Options {
    std::string auth_url;
    std::string anon_key;
    // The keychain account name of the stored sign-in.
    std::string account;
    std::shared_ptr<SessionStore> store;
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<core::runtime::Runtime> runtime;
    core::runtime::Duration refresh_retry_budget = std::chrono::seconds(30);
    // Limit of each request to the authentication service.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  };
  static std::shared_ptr<AuthClient> create(Options options);

  AuthClient(const AuthClient&) = delete;
  AuthClient& operator=(const AuthClient&) = delete;

  core::runtime::Clock& clock() const { return runtime->clock(); }

  // Without trailing "/".
  const std::string auth_url;
  const std::string anon_key;
  const std::string account;
  const std::shared_ptr<SessionStore> store;
  const std::shared_ptr<HttpClient> http;
  const std::shared_ptr<core::runtime::Runtime> runtime;
  const core::runtime::Duration refresh_retry_budget;
  const std::chrono::milliseconds request_timeout;

  // Held by whoever reads the session in order to renew it, or renews it.
  RefreshLock refresh_lock;
  // Announces only a change of the signed-in user.
  SessionCell session{refresh_lock};
  // Set once when the start-up restore has finished.
  core::runtime::WatchCell<bool> restore_done{false};
  std::mutex refresh_task_mutex;
  std::optional<RefreshLoopHandle> refresh_task;

 private:
  explicit AuthClient(Options options);
};

// --- requests --------------------------------------------------------------

// A request to "{auth_url}/auth/v1{path}" with apikey and a bearer (the
// access token, or the anonymous key when none) and the client's limit
// (30 s); not sent.
HttpRequest auth_request(const AuthClient& client, HttpMethod method, std::string_view path,
                         std::optional<std::string_view> access_token = std::nullopt);
// Adds a compact JSON body and its Content-Type.
void set_json_body(HttpRequest& request, const core::json::Json& body);
// The JSON value of a 2xx answer (null when the body is not JSON), or the
// failure. A 2xx answer whose body was cut off is a transport failure, like
// no answer at all: only a complete answer may end a session.
std::expected<core::json::Json, AuthError> send_auth_request(const AuthClient& client, const HttpRequest& request);
// The answer as send_auth_request reads it once it arrived whole: a 2xx body's
// JSON (null when it is not JSON or names a member twice), or the failure with
// the service's message and code.
std::expected<core::json::Json, AuthError> read_auth_answer(uint16_t status, std::string_view text);

// Reads the service's session answer; `now` gives expires_at from expires_in.
// Tokens that could split a request header (CR, LF, NUL) make it unreadable.
std::optional<Session> parse_token_response(const core::json::Json& value, core::runtime::WallTime now);

// One renewal exchange; no retry, no change to shared state.
std::expected<Session, AuthError> request_token_refresh(AuthClient& client, std::string_view refresh_token);
// Renewal with retries of passing failures within the retry budget. The
// caller holds the refresh lock.
std::expected<Session, RefreshError> refresh_session(AuthClient& client, std::string_view refresh_token);

// Clears the cell and the stored sign-in, ends the server session in the
// background, and returns `message` or the expiry text.
std::string sign_out_after_expiry(AuthClient& client, std::optional<std::string> message = std::nullopt);
void server_sign_out_task(AuthClient& client, std::string access_token);
// Sign-out at the user's request; the failure carries the error's message.
std::expected<void, std::string> sign_out(AuthClient& client);

// --- sign-in by e-mailed code -----------------------------------------------

// Asks the service to e-mail a sign-in code to `email` (trimmed, lower-cased),
// creating the account when it is new. A failure is logged (E-AUTH-03).
std::expected<void, AuthError> request_sign_in_code(const AuthClient& client, std::string_view email);
// Exchanges the e-mailed code for a session; none (logged, E-AUTH-04) when the
// answer held no readable session, the failure (logged too) when the exchange
// failed. Nothing is stored or published.
std::expected<std::optional<Session>, AuthError> verify_sign_in_code(const AuthClient& client, std::string_view email,
                                                                     std::string_view code);

// Stores the session (or the signed-out state) for the client's account.
void save_session(AuthClient& client, const std::optional<Session>& session);

// --- the session cell --------------------------------------------------------

std::optional<Session> current_session(const AuthClient& client);
std::optional<User> current_user(const AuthClient& client);
// None when nobody is signed in or the token is empty.
std::optional<std::string> current_access_token(const AuthClient& client);
bool is_signed_in(const AuthClient& client);
void set_session(AuthClient& client, std::optional<Session> session);
std::optional<Session> take_session(AuthClient& client);

// --- freshness ---------------------------------------------------------------

// A session valid for at least max(margin, 90 s), renewed first when needed;
// none when nobody is signed in.
std::expected<std::optional<Session>, RefreshError> fresh_session(AuthClient& client, uint64_t margin_secs);

// Replaces any earlier loop: every 30 s (first tick at once) renews a session
// with less than 120 s left. Holds only a weak reference to the client.
void start_session_refresh_loop(const std::shared_ptr<AuthClient>& client);

// Loads the stored sign-in, renews it when it is due, publishes it, marks the
// restore done and starts the refresh loop.
void restore_session_at_startup(const std::shared_ptr<AuthClient>& client);

// Whole seconds and milliseconds since 1970 on the client's clock; 0 before 1970.
int64_t unix_now_secs(const core::runtime::Clock& clock);
int64_t unix_now_ms(const core::runtime::Clock& clock);

}  // namespace ov::backend
