/*
 * Manages the sign-in session against an auth service: it builds and sends auth HTTP requests,
 * reads answers into Sessions or AuthErrors, renews sessions with bounded retries, and signs out.
 * The current session lives in a SessionCell whose change announcements are deferred until the
 * client's RefreshLock is released. restore_session_at_startup loads the stored session, renews it
 * if it is close to expiry, sets restore_done and starts a periodic refresh loop. fresh_session
 * renews on demand. Renewals run under refresh_lock, so at most one runs at a time, and
 * refresh_session stores a new session before placing it in the cell.
 */
#include "ov-backend/auth.h"

#include <limits>

#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::backend {
namespace log = core::log;
namespace rt = core::runtime;
using core::json::Json;
using namespace std::chrono_literals;

namespace {
constexpr std::string_view kTarget = "ov_backend::auth";
// The refresh loop wakes every 30 seconds.
constexpr auto kRefreshLoopPeriod = std::chrono::seconds(30);
// The loop renews when less than two minutes of validity remain.
constexpr int64_t kLoopRenewBelowMs = 120'000;
// At startup, a stored session expiring within two minutes is renewed before use.
constexpr int64_t kRestoreRenewWithinSecs = 120;
// Sign-out renews a session expiring within 90 seconds, so that the logout call carries a token
// that is still valid.
constexpr int64_t kSignOutRenewWithinSecs = 90;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t out = 0;
  // On overflow the result clamps toward the sign of b: for example, max + 1 gives max and min +
  // (-1) gives min.
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    // Operands of differing sign overflow toward min, and operands of the same sign toward max.
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

using core::json::member;

// An integer within the signed 64-bit range; a fraction or exponent is not one.
std::optional<int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // An unsigned value such as 2^63 does not fit in int64_t and is rejected rather than wrapped.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// 200 ms shifted left by `attempt`; 0 beyond 63 shifts, saturating before.
rt::Duration backoff_delay(uint32_t attempt) {
  if (attempt > 63) return rt::Duration::zero();
  constexpr int64_t base_ns = 200'000'000;
  if (attempt >= 36) return rt::Duration::max();  // 200 ms << 36 exceeds the range
  // Attempt 0 gives 200 ms and attempt 3 gives 1.6 s; attempt 35 still fits, at about 6.9e18 ns.
  return rt::Duration(base_ns << attempt);
}

}  // namespace

int64_t unix_now_secs(const rt::Clock& clock) { return unix_now_ms(clock) / 1000; }

int64_t unix_now_ms(const rt::Clock& clock) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  // A wall clock before the epoch reads as zero, so later arithmetic never sees a negative time.
  return ms < 0 ? 0 : ms;
}

std::string fmt_auth_error(const AuthError& error) {
  // Errors without a status, such as network failures, print their message only. An error with a
  // status prints "HTTP 400" or "HTTP 400 <code>".
  if (!error.status) return error.message;
  if (!error.code) return fmt::format("HTTP {}", *error.status);
  return fmt::format("HTTP {} {}", *error.status, *error.code);
}

// ------------------------------------------------------------------ client

AuthClient::AuthClient(Options o)
    : auth_url(core::strip_trailing_slashes(o.auth_url)),
      anon_key(std::move(o.anon_key)),
      account(std::move(o.account)),
      store(std::move(o.store)),
      http(std::move(o.http)),
      runtime(std::move(o.runtime)),
      refresh_retry_budget(o.refresh_retry_budget),
      request_timeout(o.request_timeout) {}

// The client is always held by a shared_ptr because sign_out_after_expiry uses shared_from_this to
// keep it alive for a background task.
std::shared_ptr<AuthClient> AuthClient::create(Options options) {
  return std::shared_ptr<AuthClient>(new AuthClient(std::move(options)));
}

// ----------------------------------------------------------------- requests

HttpRequest auth_request(const AuthClient& client, HttpMethod method, std::string_view path,
                         std::optional<std::string_view> access_token) {
  HttpRequest request;
  request.method = method;
  request.url = client.auth_url + "/auth/v1" + std::string(path);
  // Without a user token, the anon key serves as the bearer; the apikey header always carries the
  // anon key.
  const std::string_view token = access_token ? *access_token : std::string_view(client.anon_key);
  request.headers.emplace_back("apikey", client.anon_key);
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.timeout = client.request_timeout;
  return request;
}

void set_json_body(HttpRequest& request, const Json& body) {
  request.body = core::json::compact(body);
  request.headers.emplace_back("Content-Type", "application/json");
}

std::expected<Json, AuthError> send_auth_request(const AuthClient& client, const HttpRequest& request) {
  auto sent = client.http->send(request);
  // Three outcomes are possible. A full answer is read as-is. A body-read failure with a non-2xx
  // status is judged on its status with empty text. Anything else becomes a network error marked
  // transient, which refresh_session retries.
  uint16_t status = 0;
  std::string text;
  if (sent) {
    status = sent->status;
    text = sent->text();
  } else if (sent.error().kind == HttpError::Kind::Body && sent.error().status &&
             (*sent.error().status < 200 || *sent.error().status > 299)) {
    // A failure answer whose body could not be read: its status decides.
    status = *sent.error().status;
  } else {
    // A cut-off success is no answer either: its session never arrived.
    return std::unexpected(
        AuthError{"Network error: " + http_error_kind(sent.error()), std::nullopt, std::nullopt, true});
  }

  return read_auth_answer(status, text);
}

std::expected<Json, AuthError> read_auth_answer(uint16_t status, std::string_view text) {
  if (status >= 200 && status <= 299) {
    // A session answer naming a member twice is not a readable answer.
    auto value = parse_json_unique_members(text, 1);
    return value ? std::move(*value) : Json(nullptr);
  }

  // Failure bodies need not be JSON; a non-JSON body leaves the value null, so only the raw-text
  // fallback applies.
  Json value = core::json::parse(text).value_or(Json(nullptr));
  AuthError error;
  error.status = status;
  // Only gateway-style statuses are transient here; 429 is not, though refresh_session treats it
  // apart from expiry.
  error.transient = status == 502 || status == 503 || status == 504;
  std::optional<std::string> message;
  // The first string member wins in this order: for example, {"error":"x","msg":"y"} gives "y".
  // With no string member, the raw text is used, or "HTTP <status>" if the text is empty.
  for (const char* key : {"msg", "message", "error_description", "error"}) {
    const Json* m = member(value, key);
    if (m && m->is_string()) {
      message = m->get<std::string>();
      break;
    }
  }
  if (!message) message = text.empty() ? fmt::format("HTTP {}", status) : std::string(text);
  error.message = std::move(*message);
  for (const char* key : {"error_code", "code"}) {
    const Json* m = member(value, key);
    if (m && m->is_string()) {
      error.code = m->get<std::string>();
      break;
    }
  }
  return std::unexpected(std::move(error));
}

std::optional<Session> parse_token_response(const Json& value, rt::WallTime now) {
  // A session needs string access and refresh tokens and a user member. The expiry fields may be
  // absent or null, but if present they must be whole numbers in range, or the whole answer is
  // rejected.
  if (!value.is_object()) return std::nullopt;
  const Json* access = member(value, "access_token");
  const Json* refresh = member(value, "refresh_token");
  const Json* user = member(value, "user");
  if (!access || !access->is_string() || !refresh || !refresh->is_string() || !user) return std::nullopt;
  auto optional_i64 = [&](const char* name, std::optional<int64_t>& out) {
    const Json* m = member(value, name);
    if (!m || m->is_null()) return true;
    out = as_i64(*m);
    return out.has_value();
  };
  std::optional<int64_t> expires_in;
  std::optional<int64_t> expires_at;
  if (!optional_i64("expires_in", expires_in) || !optional_i64("expires_at", expires_at)) return std::nullopt;

  Session session;
  session.access_token = access->get<std::string>();
  if (session.access_token.empty()) return std::nullopt;
  session.refresh_token = refresh->get<std::string>();
  // Both are sent in headers or bodies later; a line break would split them.
  if (!is_safe_header_value(session.access_token) || !is_safe_header_value(session.refresh_token)) return std::nullopt;
  // expires_at wins over expires_in. Otherwise expires_in is counted from now: now 1000 with
  // expires_in 3600 gives 4600, clamping instead of overflowing.
  if (expires_at) {
    session.expires_at = *expires_at;
  } else if (expires_in) {
    auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    session.expires_at = saturating_add(now_secs < 0 ? 0 : now_secs, *expires_in);
  }

  const Json* id = member(*user, "id");
  // The user id must be a non-empty string; email and dates default to empty when missing or not
  // strings.
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
  session.user.id = id->get<std::string>();
  auto text_or_empty = [&](const char* name) {
    const Json* m = member(*user, name);
    return m && m->is_string() ? m->get<std::string>() : std::string();
  };
  session.user.email = text_or_empty("email");
  session.user.created_at = text_or_empty("created_at");
  std::string updated = text_or_empty("updated_at");
  // A missing updated_at takes the created_at value.
  session.user.updated_at = updated.empty() ? session.user.created_at : updated;
  return session;
}

std::expected<Session, AuthError> request_token_refresh(AuthClient& client, std::string_view refresh_token) {
  HttpRequest request = auth_request(client, HttpMethod::Post, "/token?grant_type=refresh_token");
  Json body = Json::object();
  body["refresh_token"] = std::string(refresh_token);
  set_json_body(request, body);
  auto answer = send_auth_request(client, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto session = parse_token_response(*answer, client.clock().wall_now());
  // This error is not transient, so refresh_session does not retry an answer that arrived but held
  // no session.
  if (!session)
    return std::unexpected(AuthError{"No session in the refresh response", std::nullopt, std::nullopt, false});
  return std::move(*session);
}

std::expected<Session, RefreshError> refresh_session(AuthClient& client, std::string_view refresh_token) {
  // Exchanges and pauses between them may last the whole retry budget.
  rt::BlockingRegion renewing;
  rt::Clock& clock = client.clock();
  const rt::Instant start = clock.now();
  uint32_t attempt = 0;
  AuthError last;
  for (;;) {
    auto renewed = request_token_refresh(client, refresh_token);
    if (renewed) {
      // Stored before anyone else can see it.
      save_session(client, *renewed);
      set_session(client, *renewed);
      return std::move(*renewed);
    }
    last = std::move(renewed.error());
    // Only transient failures are retried; any other failure ends the loop at once.
    if (!last.transient) break;
    const rt::Duration delay = backoff_delay(attempt);
    const rt::Duration elapsed = clock.now() - start;
    // The loop stops when the next pause alone reaches the budget, or when the time elapsed plus
    // the pause would reach it. With a 1 s budget, attempt 0 (200 ms) at 900 ms elapsed stops,
    // because 900 >= 800. Subtracting from the budget avoids overflow when the delay is
    // Duration::max().
    if (delay >= client.refresh_retry_budget || elapsed >= client.refresh_retry_budget - delay) break;
    clock.sleep_for(delay);
    ++attempt;
  }

  const std::string printed = fmt_auth_error(last);
  log::warn(kTarget, "Session refresh failed ({}) [E-AUTH-01]", printed);
  // Transient failures and 429 keep the current session and report Failed. Any other failure
  // clears it and reports Expired with the sign-out text.
  if (last.transient || last.status == 429) return std::unexpected(RefreshError{RefreshError::Kind::Failed, printed});
  take_session(client);
  std::string text = sign_out_after_expiry(client);
  return std::unexpected(RefreshError{RefreshError::Kind::Expired, std::move(text)});
}

std::string sign_out_after_expiry(AuthClient& client, std::optional<std::string> message) {
  // The session is cleared from the cell and from the store before the server is told, so the
  // signed-out state shows immediately.
  std::optional<Session> taken = take_session(client);
  save_session(client, std::nullopt);
  if (taken) {
    // The server logout runs on a blocking worker. The captured shared pointer keeps the client
    // alive until that task ends, and its failure is only logged.
    client.runtime->spawn_blocking(
        [self = client.shared_from_this(), token = std::move(taken->access_token)]() mutable {
          server_sign_out_task(*self, std::move(token));
        });
  }
  return message ? std::move(*message) : std::string(kSessionExpiredText);
}

void server_sign_out_task(AuthClient& client, std::string access_token) {
  auto answer = send_auth_request(client, auth_request(client, HttpMethod::Post, "/logout?scope=local", access_token));
  if (!answer) {
    log::warn(kTarget, "Server sign-out after session expiry failed ({}) [E-AUTH-02]", fmt_auth_error(answer.error()));
  }
}

std::expected<void, std::string> sign_out(AuthClient& client) {
  // Taken first so that the signed-out state shows before any wait.
  std::optional<Session> session = take_session(client);
  std::lock_guard refresh(client.refresh_lock);
  if (auto again = take_session(client)) session = std::move(again);

  if (session && session->expires_at <= unix_now_secs(client.clock()) + kSignOutRenewWithinSecs) {
    // A failed renewal is ignored, and the old session is used for logout.
    if (auto renewed = request_token_refresh(client, session->refresh_token)) session = std::move(*renewed);
  }
  save_session(client, std::nullopt);
  if (!session) return {};

  auto answer =
      send_auth_request(client, auth_request(client, HttpMethod::Post, "/logout?scope=local", session->access_token));
  if (answer) return {};
  const AuthError& error = answer.error();
  // These statuses are treated as a completed sign-out, not as failures.
  if (error.status == 401 || error.status == 403 || error.status == 404) return {};
  log::error(kTarget, "Sign-out failed ({}) [E-AUTH-05]", fmt_auth_error(error));
  return std::unexpected(error.message);
}

// --- sign-in by e-mailed code -----------------------------------------------

namespace {

// Surrounding Unicode white space removed, then the full lower-case mapping.
std::string normalise_email(std::string_view email) {
  return core::unicode::to_lower(core::unicode::trim_unicode_white_space(email));
}

std::expected<Json, AuthError> post_to_auth(const AuthClient& client, std::string_view path, const Json& body) {
  auto request = auth_request(client, HttpMethod::Post, path);
  set_json_body(request, body);
  return send_auth_request(client, request);
}

const Json& no_captcha() {
  // Built once and reused by both the code request and its verification.
  static const Json value{{"captcha_token", nullptr}};
  return value;
}

}  // namespace

std::expected<void, AuthError> request_sign_in_code(const AuthClient& client, std::string_view email) {
  // create_user is true, so a code is requested for unknown addresses as well. The address is
  // trimmed and lower-cased before sending.
  const Json body{
      {"email", normalise_email(email)},      {"data", Json::object()},    {"create_user", true},
      {"gotrue_meta_security", no_captcha()}, {"code_challenge", nullptr}, {"code_challenge_method", nullptr}};
  auto answer = post_to_auth(client, "/otp", body);
  if (answer) return {};
  log::error(kTarget, "Sign-in code request failed ({}) [E-AUTH-03]", fmt_auth_error(answer.error()));
  return std::unexpected(std::move(answer.error()));
}

std::expected<std::optional<Session>, AuthError> verify_sign_in_code(const AuthClient& client, std::string_view email,
                                                                     std::string_view code) {
  const Json body{{"email", normalise_email(email)},
                  {"token", std::string(code)},
                  {"type", "email"},
                  {"gotrue_meta_security", no_captcha()}};
  auto answer = post_to_auth(client, "/verify", body);
  if (!answer) {
    log::error(kTarget, "Sign-in code verification failed ({}) [E-AUTH-04]", fmt_auth_error(answer.error()));
    return std::unexpected(std::move(answer.error()));
  }
  // An accepted code whose answer holds no session yields an empty optional, not an AuthError.
  auto session = parse_token_response(*answer, client.clock().wall_now());
  if (!session) log::error(kTarget, "Sign-in code verification returned no session [E-AUTH-04]");
  return session;
}

void save_session(AuthClient& client, const std::optional<Session>& session) {
  // The store receives nullopt when called on sign-out.
  client.store->save(client.account, session);
}

// ------------------------------------------------------------- session cell

std::optional<Session> current_session(const AuthClient& client) { return client.session.get(); }

std::optional<User> current_user(const AuthClient& client) {
  // Copies the session out of the cell under its mutex, then moves the user out of that copy.
  auto s = client.session.get();
  if (!s) return std::nullopt;
  return std::move(s->user);
}

std::optional<std::string> current_access_token(const AuthClient& client) {
  auto s = client.session.get();
  // An empty access token counts as no token.
  if (!s || s->access_token.empty()) return std::nullopt;
  return std::move(s->access_token);
}

bool is_signed_in(const AuthClient& client) { return client.session.get().has_value(); }

// ----------------------------------------------------- refresh lock and cell

void RefreshLock::lock() {
  // The uncontended path takes the lock without entering a blocking region.
  if (!mutex_.try_lock()) {
    // Someone renews: that may take the whole retry budget.
    rt::BlockingRegion waiting;
    mutex_.lock();
  }
  // The owner is recorded so that after_unlock can tell whether the calling thread holds the lock.
  owner_.store(std::this_thread::get_id());
}

void RefreshLock::unlock() {
  // Deferred announcements are taken out while the lock is still held, then run after release, so
  // observers may take the lock themselves.
  std::vector<std::function<void()>> pending = std::exchange(pending_, {});
  owner_.store(std::thread::id{});
  mutex_.unlock();
  for (auto& announce : pending) announce();
}

void RefreshLock::after_unlock(std::function<void()> announce) {
  // A change made while this thread holds the lock is announced only on unlock. Without that,
  // watchers would see a session before the renewal has finished.
  if (held_by_this_thread()) {
    pending_.push_back(std::move(announce));
    return;
  }
  announce();
}

SessionCell::Value SessionCell::get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// edit runs under the cell's mutex and returns whether the change should be announced. A copy is
// announced outside that mutex, possibly deferred until refresh_lock_ is released.
void SessionCell::modify(const std::function<bool(Value&)>& edit) {
  Value copy;
  {
    std::lock_guard lock(mutex_);
    if (!edit(value_)) return;
    copy = value_;
  }
  refresh_lock_.after_unlock([this, copy = std::move(copy)]() mutable { announced_.set(std::move(copy)); });
}

void set_session(AuthClient& client, std::optional<Session> session) {
  client.session.modify([&](std::optional<Session>& value) {
    // Only a change between signed in and signed out, or a change of user id, is announced; a
    // renewed token for the same user updates the value silently.
    const bool changed =
        value.has_value() != session.has_value() || (value && session && value->user.id != session->user.id);
    value = std::move(session);
    return changed;
  });
}

std::optional<Session> take_session(AuthClient& client) {
  std::optional<Session> taken;
  client.session.modify([&](std::optional<Session>& value) {
    taken = std::move(value);
    value.reset();
    // Taking announces only if there was a session to take.
    return taken.has_value();
  });
  return taken;
}

// ---------------------------------------------------------------- freshness

std::expected<std::optional<Session>, RefreshError> fresh_session(AuthClient& client, uint64_t margin_secs) {
  // Holding the refresh lock makes concurrent callers wait for one renewal, and they then see its
  // result instead of renewing again.
  std::lock_guard refresh(client.refresh_lock);
  std::optional<Session> session = current_session(client);
  if (!session) return std::optional<Session>();
  // The margin never drops below kMinimumMarginSecs.
  const uint64_t margin = std::max(margin_secs, kMinimumMarginSecs);
  const int64_t now = unix_now_secs(client.clock());
  // now + margin < expires_at, without overflow.
  const bool valid = session->expires_at > now && static_cast<uint64_t>(session->expires_at - now) > margin;
  if (valid) return session;
  auto renewed = refresh_session(client, session->refresh_token);
  if (!renewed) return std::unexpected(std::move(renewed.error()));
  return std::optional<Session>(std::move(*renewed));
}

// -------------------------------------------------------------- refresh loop

struct RefreshLoopHandle::State {
  // The loop holds the client only weakly, so it never keeps a dropped client alive; ticks counts
  // completed ticks.
  std::weak_ptr<AuthClient> client;
  std::shared_ptr<rt::Clock> clock;
  std::atomic<bool> aborted{false};
  std::mutex mutex;
  rt::TimerHandle timer;
  rt::WatchCell<uint64_t> ticks{0};
};

void RefreshLoopHandle::abort() const {
  if (!state_) return;
  // The flag is set before taking the mutex. schedule_tick checks it under that mutex, so once the
  // timer is cancelled here no new one is armed.
  state_->aborted = true;
  std::lock_guard lock(state_->mutex);
  state_->timer.cancel();
}

bool RefreshLoopHandle::aborted() const { return state_ && state_->aborted.load(); }

const rt::WatchCell<uint64_t>& RefreshLoopHandle::ticks() const { return state_->ticks; }

namespace {

void run_tick(const std::shared_ptr<RefreshLoopHandle::State>& state, rt::Instant due);

void schedule_tick(const std::shared_ptr<RefreshLoopHandle::State>& state, rt::Instant due) {
  std::lock_guard lock(state->mutex);
  if (state->aborted) return;
  // The timer callback holds the state weakly and re-checks abort and client lifetime when it
  // fires.
  state->timer = state->clock->schedule_at(due, [weak = std::weak_ptr(state), due] {
    auto st = weak.lock();
    if (!st || st->aborted) return;
    auto client = st->client.lock();
    if (!client) return;
    // A renewal may stall for its whole budget: it must not hold a worker.
    client->runtime->spawn_blocking([st, due] { run_tick(st, due); });
  });
}

void run_tick(const std::shared_ptr<RefreshLoopHandle::State>& state, rt::Instant due) {
  {
    auto client = state->client.lock();
    if (!client || state->aborted) return;
    std::lock_guard refresh(client->refresh_lock);
    if (auto session = current_session(*client)) {
      // Milliseconds left = expires_at × 1000 − now in ms. For example, expires_at 1000 s at now
      // 900000 ms leaves 100000 ms, which is below 120000, so the session is renewed. The result
      // is dropped because refresh_session already logs and updates the cell.
      const int64_t left_ms =
          saturating_add(saturating_mul(session->expires_at, 1000), -unix_now_ms(client->clock()));
      if (left_ms < kLoopRenewBelowMs) (void)refresh_session(*client, session->refresh_token);
    }
  }
  // A tick that was held up past the next one's time is followed at once by
  // that one, and the period restarts from there rather than catching up.
  rt::Instant next = due + kRefreshLoopPeriod;
  const rt::Instant now = state->clock->now();
  // Example: due at 0 s, the next tick is due at 30 s. If this tick ends at 45 s, the next one is
  // scheduled for 45 s.
  if (now > next) next = now;
  schedule_tick(state, next);
  // The count rises only after the next tick is scheduled, so a watcher seeing it may rely on the
  // loop continuing.
  state->ticks.modify([](uint64_t& n) {
    ++n;
    return true;
  });
}

}  // namespace

void start_session_refresh_loop(const std::shared_ptr<AuthClient>& client) {
  auto state = std::make_shared<RefreshLoopHandle::State>();
  state->client = client;
  state->clock = client->runtime->clock_ptr();
  std::lock_guard slot(client->refresh_task_mutex);
  // Starting again aborts any earlier loop, so only one loop runs per client.
  if (client->refresh_task) client->refresh_task->abort();
  client->refresh_task = RefreshLoopHandle(state);
  const rt::Instant due = state->clock->now();
  // The first tick runs immediately on a blocking worker rather than after a full period.
  client->runtime->spawn_blocking([state, due] { run_tick(state, due); });
}

// ---------------------------------------------------------------- restore

void restore_session_at_startup(const std::shared_ptr<AuthClient>& client) {
  {
    // Holding the refresh lock keeps the loop and fresh_session from renewing while the stored
    // session is examined.
    std::lock_guard refresh(client->refresh_lock);
    std::optional<std::string> text = client->store->load(client->account);
    std::optional<Session> stored = text ? session_from_text(*text) : std::nullopt;
    // A stored session is ignored if someone signed in already.
    if (stored && !is_signed_in(*client)) {
      if (stored->expires_at <= unix_now_secs(client->clock()) + kRestoreRenewWithinSecs) {
        auto renewed = refresh_session(*client, stored->refresh_token);
        // Expired leaves the client signed out, since refresh_session has already cleared it.
        // Failed keeps the stored session unrenewed. On success refresh_session has already set
        // the new one.
        if (!renewed && renewed.error().kind == RefreshError::Kind::Expired) {
          log::info(kTarget, "Stored sign-in expired at startup; signed out");
        } else if (!renewed) {
          log::warn(kTarget, "Could not verify stored sign-in at startup; keeping it for now [E-AUTH-06]");
          set_session(*client, std::move(stored));
        }
      } else {
        set_session(*client, std::move(stored));
      }
    }
  }
  // restore_done is set after the lock is released and whatever the outcome; the loop starts only
  // after it.
  client->restore_done.set(true);
  start_session_refresh_loop(client);
}

}  // namespace ov::backend
