/*
 * Checks the authentication client against a local development service. The pure helpers (error
 * formatting, reading a session answer) are checked directly. The other cases use the BackendTest
 * fixture, which supplies the service, a simulated keychain, a log capture and a test clock that
 * moves only when advanced. Faults are attached to request paths, and hits() counts the requests a
 * path has received since clear_requests(). A renewal that waits in a backoff blocks on the test
 * clock, so it runs on another thread while the test advances that clock. Waits on tasks and loop
 * ticks use the system clock.
 */
#include "ov-backend/auth.h"

#include <gtest/gtest.h>

#include "ov-backend/testing/backend_fixture.h"
#include "ov-core/files.h"

namespace ov::backend {
namespace {

using core::json::Json;
using dev_service::Fault;
using dev_service::FaultAction;
using testing::kDeadline;
using testing::real_deadline;
using namespace std::chrono_literals;

// Both the renewal exchange and the start-up restore's renewal go to this path, so faults and hit
// counts for renewals are keyed by it.
constexpr const char* kToken = "/auth/v1/token";
// The server sign-out path; a request here shows that a sign-out reached the service.
constexpr const char* kLogout = "/auth/v1/logout";

// ------------------------------------------------------------ pure helpers

TEST(FmtAuthError, PrintsStatusAndCodeButNeverTheMessageOfAnAnswer) {
  struct Case {
    AuthError error;
    const char* printed;
  };
  // A status hides the message, so "Bad" never appears. Only a failure with no status, such as a
  // network error, prints its message. A present but empty code still adds the separating space
  // ("HTTP 400 "), because the code's presence, not its content, picks the form.
  const Case cases[] = {
      {{"Network error: timeout", std::nullopt, std::nullopt, true}, "Network error: timeout"},
      {{"Bad", std::nullopt, 400, false}, "HTTP 400"},
      {{"Bad", "weak_password", 400, false}, "HTTP 400 weak_password"},
      {{"Bad", "", 400, false}, "HTTP 400 "},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_auth_error(c.error), c.printed);
}

TEST(ParseTokenResponse, ReadsTheSessionAnswer) {
  // The clock reads 1,000,000 s. expires_in is added to it, so 3600 gives an expires_at of
  // 1,003,600 and -10 gives 999,990.
  const auto now = core::runtime::WallTime(std::chrono::seconds(1'000'000));
  const Json user = {{"id", "u1"}, {"email", "a@b.c"}, {"created_at", "c"}, {"updated_at", "u"}};
  // Builds a valid session answer and lets `extra` replace or add members, so each case changes
  // one thing.
  auto answer = [&](Json extra) {
    Json j = {{"access_token", "at"}, {"refresh_token", "rt"}, {"token_type", "bearer"}, {"user", user}};
    for (auto& [k, v] : extra.items()) j[k] = v;
    return j;
  };
  struct Case {
    const char* name;
    Json value;
    std::optional<int64_t> expires_at;  // none: no session
  };
  // An explicit expires_at wins over expires_in, and missing or null values give 0. Fractional or
  // text lifetimes, an empty access token, tokens holding CR, LF or NUL, a non-text refresh token,
  // or a user with no usable id all make the answer unreadable.
  const Case cases[] = {
      {"expires_in only", answer({{"expires_in", 3600}}), 1'003'600},
      {"both: expires_at wins", answer({{"expires_in", 3600}, {"expires_at", 42}}), 42},
      {"neither", answer({}), 0},
      {"nulls count as missing", answer({{"expires_in", nullptr}, {"expires_at", nullptr}}), 0},
      {"negative lifetime kept", answer({{"expires_in", -10}}), 999'990},
      {"fractional lifetime", answer({{"expires_in", 3600.0}}), std::nullopt},
      {"text lifetime", answer({{"expires_in", "3600"}}), std::nullopt},
      {"empty access token", answer({{"access_token", ""}}), std::nullopt},
      {"header break in access token", answer({{"access_token", "at\r\nX-Injected: 1"}}), std::nullopt},
      {"line feed in refresh token", answer({{"refresh_token", "rt\nx"}}), std::nullopt},
      {"NUL in refresh token", answer({{"refresh_token", std::string("rt\0x", 4)}}), std::nullopt},
      {"numeric refresh token", answer({{"refresh_token", 5}}), std::nullopt},
      {"user without id", answer({{"user", Json{{"email", "x"}}}}), std::nullopt},
      {"user with empty id", answer({{"user", Json{{"id", ""}}}}), std::nullopt},
      {"user not an object", answer({{"user", "u1"}}), std::nullopt},
      {"no user", Json{{"access_token", "at"}, {"refresh_token", "rt"}}, std::nullopt},
      {"not an object", Json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = parse_token_response(c.value, now);
    // Checked before the expiry because a session that should not exist, or one that is missing,
    // makes the expiry comparison meaningless.
    ASSERT_EQ(s.has_value(), c.expires_at.has_value()) << c.name;
    if (s) {
      EXPECT_EQ(s->expires_at, *c.expires_at) << c.name;
    }
  }

  // A user with only an id and created_at still reads. The expected value leaves the e-mail empty
  // and repeats "c0", so the missing timestamp takes the creation time.
  auto sparse = parse_token_response(answer({{"user", Json{{"id", "u2"}, {"created_at", "c0"}}}}), now);
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->user, (User{"u2", "", "c0", "c0"}));
}

// ---------------------------------------------------------------- fixtures

class AuthTest : public testing::BackendTest {
 protected:
  // Lets a renewal on another thread sleep through its backoff until it ends.
  template <class Future>
  void drive_clock_until_ready(Future& f) {
    const auto deadline = real_deadline();
    // Advances only once the renewal is blocked on the test clock. Advancing earlier could be
    // spent before its sleep starts, and the sleep would then never end. Each step moves 1 s,
    // enough to end any backoff eventually, and the wall-clock deadline stops a hang.
    while (f.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      if (clock->wait_for_blocked_waiters(1, 50ms)) clock->advance(1s);
    }
    ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  }
  // refresh_session expects its caller to hold the refresh lock, so the test thread takes it
  // around the call.
  std::expected<Session, RefreshError> refresh_holding_lock(const std::string& refresh_token) {
    std::lock_guard lock(auth().refresh_lock);
    return refresh_session(auth(), refresh_token);
  }
};

TEST_F(AuthTest, FailureAnswersBecomeAuthErrors) {
  struct Case {
    int status;
    Json body;
    AuthError expected;
  };
  // Sets the rules for reading a failure. A non-text member is skipped, so msg 5 falls through to
  // message and error_code 5 to code. Empty texts are kept. A bare JSON string becomes the
  // message, a null body gives "HTTP 500", and other JSON is printed compactly ("[1]"). 502 and
  // 504 are transient; 400, 401, 403 and 500 are not.
  const Case cases[] = {
      {400, Json{{"msg", "Bad"}, {"error_code", "weak"}}, {"Bad", "weak", 400, false}},
      {400, Json{{"msg", 5}, {"message", "Use this"}}, {"Use this", std::nullopt, 400, false}},
      {403, Json{{"error_description", "d"}, {"code", "c"}, {"error_code", 5}}, {"d", "c", 403, false}},
      {401, Json{{"error", "e"}, {"code", 401}}, {"e", std::nullopt, 401, false}},
      {400, Json{{"msg", ""}, {"code", ""}}, {"", "", 400, false}},
      {502, Json("upstream down"), {"upstream down", std::nullopt, 502, true}},
      {500, nullptr, {"HTTP 500", std::nullopt, 500, false}},
      {504, Json::array({1}), {"[1]", std::nullopt, 504, true}},
  };
  for (const auto& c : cases) {
    service().add_fault(Fault{.path = "/auth/v1/otp", .status = c.status, .body = c.body});
    auto r = send_auth_request(auth(), auth_request(auth(), HttpMethod::Post, "/otp"));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.body;
  }

  // A 2xx answer that is not JSON reads as null.
  service().add_fault(Fault{.path = "/auth/v1/otp", .status = 200, .body = Json("hello")});
  // A 2xx answer whose body is not JSON is a success carrying null, not a failure.
  EXPECT_EQ(send_auth_request(auth(), auth_request(auth(), HttpMethod::Post, "/otp")), Json(nullptr));
}

TEST_F(AuthTest, RequestsCarryTheKeyAndTheBearer) {
  // The path may carry a query, which the URL keeps after "/auth/v1".
  auto request = auth_request(auth(), HttpMethod::Post, "/logout?scope=local", "tok");
  EXPECT_EQ(request.url, base_url() + "/auth/v1/logout?scope=local");
  // Header order is fixed: apikey first, then Authorization. The 30 s limit comes from the default
  // request_timeout.
  EXPECT_EQ(request.headers, (HeaderList{{"apikey", service().anon_key()}, {"Authorization", "Bearer tok"}}));
  EXPECT_EQ(request.timeout, 30s);
  // Without an access token, the bearer is the anonymous key.
  EXPECT_EQ(auth_request(auth(), HttpMethod::Post, "/otp").headers[1].second, "Bearer " + service().anon_key());
}

TEST_F(AuthTest, NoAnswerIsATransientNetworkError) {
  // Port 1 on loopback refuses the connection, so no answer ever arrives.
  auto unreachable = AuthClient::create(AuthClient::Options{.auth_url = "http://127.0.0.1:1/",
                                                            .anon_key = "k",
                                                            .account = "a",
                                                            .store = auth().store,
                                                            .http = auth().http,
                                                            .runtime = runtime});
  // create drops the trailing "/" of the URL.
  EXPECT_EQ(unreachable->auth_url, "http://127.0.0.1:1");
  auto r = send_auth_request(*unreachable, auth_request(*unreachable, HttpMethod::Post, "/otp"));
  ASSERT_FALSE(r);
  // With no answer there is no status or code, and the failure is transient.
  EXPECT_EQ(r.error(), (AuthError{"Network error: connect", std::nullopt, std::nullopt, true}));
}

// ---------------------------------------------------------------- renewal

TEST_F(AuthTest, InstantServiceUnavailableIsRetriedEightTimesWithDoublingDelays) {
  const Session s = sign_in();
  service().clear_requests();
  // A count of 100 outlasts every attempt, so each renewal attempt meets a 503.
  service().add_fault(Fault{.path = kToken, .count = 100, .status = 503});

  auto result = in_background([&] { return refresh_holding_lock(s.refresh_token); });
  // Seven waits separate eight attempts. 200 + 400 + ... + 12800 ms adds up to 25.4 s, inside the
  // default 30 s retry budget, and one more doubled wait of 25.6 s would end past it. Each step
  // stops 1 ms short to prove no attempt comes early.
  for (int delay_ms : {200, 400, 800, 1600, 3200, 6400, 12800}) {
    ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
    const size_t before = hits(kToken);
    clock->advance(std::chrono::milliseconds(delay_ms - 1));
    EXPECT_EQ(hits(kToken), before) << "retried before " << delay_ms << " ms passed";
    clock->advance(1ms);
  }
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RefreshError::Kind::Failed);
  EXPECT_EQ(r.error().text, "HTTP 503");
  EXPECT_EQ(hits(kToken), 8u);
  // The failure is logged once for the whole renewal, not once per attempt.
  EXPECT_EQ(logs.count_containing("[E-AUTH-01]"), 1u);
  EXPECT_TRUE(logs.contains("Session refresh failed (HTTP 503) [E-AUTH-01]"));
  EXPECT_EQ(current_session(auth()), s) << "a passing failure keeps the session";
  EXPECT_EQ(stored(), session_to_text(s));
}

TEST_F(AuthTest, OtherFailuresAreFinalAtOnce) {
  struct Case {
    int status;
    RefreshError::Kind kind;
    const char* text;
  };
  // 429 keeps the session without a retry. 500 and 400 end it with the expiry text. Every case
  // sends exactly one request.
  const Case cases[] = {
      {429, RefreshError::Kind::Failed, "HTTP 429"},
      {500, RefreshError::Kind::Expired, "Your session expired. Please sign in again."},
      {400, RefreshError::Kind::Expired, "Your session expired. Please sign in again."},
  };
  for (const auto& c : cases) {
    // Each pass signs in anew, because an ending case has cleared both the cell and the storage.
    const Session s = sign_in();
    service().clear_requests();
    logs.clear();
    service().add_fault(Fault{.path = kToken, .status = c.status});
    auto r = refresh_holding_lock(s.refresh_token);
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.kind) << c.status;
    EXPECT_EQ(r.error().text, c.text) << c.status;
    EXPECT_EQ(hits(kToken), 1u) << c.status;
    EXPECT_TRUE(logs.contains(fmt::format("Session refresh failed (HTTP {}) [E-AUTH-01]", c.status)));
    const bool kept = c.kind == RefreshError::Kind::Failed;
    EXPECT_EQ(is_signed_in(auth()), kept) << c.status;
    EXPECT_EQ(stored().has_value(), kept) << c.status;
    // Lets any background task finish before counting sign-out requests.
    runtime->wait_idle();
    EXPECT_EQ(hits(kLogout), 0u) << c.status << ": the cell was already empty, so no server sign-out";
  }
}

TEST_F(AuthTest, ACutOffSessionAnswerIsAPassingFailureThatKeepsTheSession) {
  const Session s = sign_in();
  service().clear_requests();
  // Every answer announces a whole session and breaks off after 20 bytes.
  const Json whole = service().sign_in("other@example.com").answer;
  // The body is a complete session from another sign-in, so only the cut, not the content, can
  // make it fail. Read as a whole, it would have replaced the session.
  service().add_fault(
      Fault{.path = kToken, .count = 100, .action = FaultAction::Cut, .status = 200, .body = whole, .after_bytes = 20});

  auto result = in_background([&] { return refresh_holding_lock(s.refresh_token); });
  drive_clock_until_ready(result);
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RefreshError::Kind::Failed);
  // The cut body counts as a transport failure, is retried eight times like a 503, and leaves the
  // session and its storage untouched.
  EXPECT_EQ(r.error().text, "Network error: body");
  EXPECT_EQ(hits(kToken), 8u) << "retried like any transport failure";
  EXPECT_EQ(current_session(auth()), s);
  EXPECT_EQ(stored(), session_to_text(s));
}

TEST_F(AuthTest, ARenewalAnswerLostAfterTheTimeLimitIsRetriedAndTheUserStaysSignedIn) {
  // A client whose requests give up after 300 ms; the service answers the
  // first renewal only after 600 ms, having rotated the token meanwhile.
  auto impatient = AuthClient::create(AuthClient::Options{.auth_url = base_url(),
                                                          .anon_key = service().anon_key(),
                                                          .account = account(),
                                                          .store = auth().store,
                                                          .http = auth().http,
                                                          .runtime = runtime,
                                                          .request_timeout = 300ms});
  // The session is built, saved and published for the impatient client itself, because sign_in()
  // works on the fixture's client.
  const Session s = parse_token_response(service().sign_in("lost@example.com").answer, clock->wall_now()).value();
  save_session(*impatient, s);
  set_session(*impatient, s);
  service().clear_requests();
  service().add_fault(Fault{.path = kToken, .action = FaultAction::Delay, .delay = 600ms});

  auto result = in_background([&] {
    std::lock_guard lock(impatient->refresh_lock);
    return refresh_session(*impatient, s.refresh_token);
  });
  // The service has rotated the token and answered a client that left.
  ASSERT_TRUE(service().wait_for_request([](auto& r) { return r.path == kToken && r.status == 200; }, real_deadline()));
  ASSERT_TRUE(clock->wait_for_blocked_waiters(1)) << "the timed-out renewal waits to retry";
  // 200 ms is the first backoff wait, so this releases the single retry.
  clock->advance(200ms);
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  auto renewed = result.get();
  ASSERT_TRUE(renewed) << renewed.error().text;
  // The retry with the same refresh token returns a session, which is then published and stored.
  EXPECT_EQ(hits(kToken), 2u);
  EXPECT_EQ(current_session(*impatient), *renewed);
  EXPECT_EQ(stored(), session_to_text(*renewed));
  // The service still honours the session the retry bought.
  auto prefs = send_api_request_once(*client, HttpMethod::Get, base_url() + "/api/users/preferences", 5s, std::nullopt,
                                     renewed->access_token, nullptr);
  EXPECT_TRUE(prefs) << api_error_text(prefs.error());
}

TEST_F(AuthTest, ANonJsonSessionAnswerEndsTheSession) {
  const Session s = sign_in();
  // Unlike a cut body, a whole 2xx body that is not a session ends the session: no retry, the cell
  // is cleared and the log says so.
  service().add_fault(Fault{.path = kToken, .status = 200, .body = Json("not json")});
  auto r = refresh_holding_lock(s.refresh_token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RefreshError::Kind::Expired);
  EXPECT_TRUE(logs.contains("Session refresh failed (No session in the refresh response) [E-AUTH-01]"));
  EXPECT_FALSE(is_signed_in(auth()));
}

TEST_F(AuthTest, ASuccessfulRenewalIsStoredAndPublished) {
  const Session s = sign_in();
  auto r = refresh_holding_lock(s.refresh_token);
  ASSERT_TRUE(r);
  EXPECT_NE(r->access_token, s.access_token);
  EXPECT_EQ(current_session(auth()), *r);
  EXPECT_EQ(stored(), session_to_text(*r));
}

// A keychain that refuses writes does not fail the renewal.
TEST_F(AuthTest, RenewalsGoToThePrivateFileWhileTheKeychainFails) {
  const Session s = sign_in();
  keychain->fail(os::sim::SimKeychain::Operation::Set, os::KeychainError{os::KeychainError::Kind::Platform, "down"});
  auto renewed = refresh_holding_lock(s.refresh_token);
  ASSERT_TRUE(renewed);
  const auto file = auth().store->fallback_path();
  // The fallback file holds one JSON object mapping the account to the session text.
  EXPECT_EQ(core::read_file(file).value_or(""),
            "{" + json_quote(account()) + ":" + json_quote(session_to_text(*renewed)) + "}");
  EXPECT_EQ(stored(), session_to_text(s)) << "the keychain still holds the older session";

  keychain->recover();
  logs.clear();
  // Once the keychain recovers, the restore moves the fallback entry into it, logs the counts and
  // deletes the file.
  restore_session_at_startup(client->auth);
  EXPECT_TRUE(logs.contains("Moved fallback sign-in storage into the system keyring (1 saved, 0 signed out)"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(stored(), session_to_text(*renewed));
}

// ------------------------------------------------------------- session cell

TEST_F(AuthTest, TheCellAnnouncesOnlyAChangeOfUser) {
  std::atomic<int> woken{0};
  // Counts every announcement, on the announcing thread, so each step's total can be read right
  // after it.
  auth().session.subscribe([&](const std::optional<Session>&) { ++woken; });
  const Session a{"a1", "r1", 10, User{"u1", "", "", ""}};
  Session a_renewed = a;
  a_renewed.access_token = "a2";
  const Session b{"b1", "r2", 10, User{"u2", "", "", ""}};

  struct Step {
    const char* name;
    std::function<void()> act;
    int woken_after;
  };
  // Empty to empty announces nothing. A new token for the same user id (u1) is a silent
  // replacement. A different user, or taking a session, announces.
  const Step steps[] = {
      {"none on empty", [&] { set_session(auth(), std::nullopt); }, 0},
      {"take from empty", [&] { EXPECT_EQ(take_session(auth()), std::nullopt); }, 0},
      {"sign-in", [&] { set_session(auth(), a); }, 1},
      {"renewal of the same user", [&] { set_session(auth(), a_renewed); }, 1},
      {"another user", [&] { set_session(auth(), b); }, 2},
      {"take", [&] { EXPECT_EQ(take_session(auth()), b); }, 3},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(woken.load(), step.woken_after) << step.name;
  }
  set_session(auth(), a);
  set_session(auth(), a_renewed);
  // Reads still see the replaced value even though no announcement was made.
  EXPECT_EQ(current_access_token(auth()), "a2") << "the value is replaced without an announcement";
  Session empty_token = a;
  empty_token.access_token.clear();
  // An empty access token leaves the user signed in but gives no token to send.
  set_session(auth(), empty_token);
  EXPECT_EQ(current_access_token(auth()), std::nullopt);
  EXPECT_TRUE(is_signed_in(auth()));
}

TEST_F(AuthTest, AnnouncementsWaitUntilTheRefreshLockIsReleasedSoAListenerMayAskForAFreshSession) {
  const Session s = due_in(sign_in(), 3600s);
  // Empties the cell so the restore publishes the stored session, with 3600 s left, which needs no
  // renewal.
  take_session(auth());
  keychain->put(kKeychainService, account(), session_to_text(s));
  std::vector<std::optional<Session>> fresh;
  // The listener takes the refresh lock through fresh_session. It can only do so because the
  // announcement comes after the restore lets go of the lock, not while the restore still holds
  // it.
  const auto listener = auth().session.subscribe([&](const std::optional<Session>&) {
    auto r = fresh_session(auth(), 30);
    fresh.push_back(r ? *r : std::nullopt);
  });

  // The restore publishes the stored session while it holds the refresh lock.
  auto restore = in_background([&] { restore_session_at_startup(client->auth); });
  ASSERT_EQ(restore.wait_for(kDeadline), std::future_status::ready) << "the listener waited for its own lock";
  auth().session.unsubscribe(listener);
  ASSERT_EQ(fresh.size(), 1u);
  // With 3600 s left and a 30 s margin (raised to 90 s), the listener gets the stored session
  // unchanged.
  EXPECT_EQ(fresh[0], s);
}

TEST_F(AuthTest, AStalledRenewalAndItsWaitersHoldNoRuntimeWorker) {
  // The application's runtime: four workers. The start-up restore renews on
  // one of them while the authentication service holds the answer, and four
  // requests that need a fresh session wait on the others.
  auto app_runtime = std::make_shared<core::runtime::Runtime>(clock, 4, 16);
  auto stalled = AuthClient::create(AuthClient::Options{.auth_url = base_url(),
                                                        .anon_key = service().anon_key(),
                                                        .account = account(),
                                                        .store = auth().store,
                                                        .http = auth().http,
                                                        .runtime = app_runtime});
  // 60 s left falls inside the 330 s margin the waiters ask for, so every waiter needs a renewal
  // and finds one already running.
  const Session s =
      due_in(parse_token_response(service().sign_in("stall@example.com").answer, clock->wall_now()).value(), 60s);
  save_session(*stalled, s);
  service().clear_requests();
  service().add_fault(Fault{.path = kToken, .action = FaultAction::Stall});

  auto restore = app_runtime->spawn([&] { restore_session_at_startup(stalled); });
  ASSERT_TRUE(service().wait_for_request([](auto& r) { return r.path == kToken; }, real_deadline()));
  std::vector<core::runtime::Task<bool>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(app_runtime->spawn([&] {
      auto r = fresh_session(*stalled, 330);
      // True only when a session came back carrying a token other than the stalled one.
      return r && *r && (*r)->access_token != s.access_token;
    }));
  }
  // join_for uses the system clock, since the test clock does not move on its own.
  auto& real = *core::runtime::SystemClock::instance();
  auto unrelated = app_runtime->spawn([] { return 42; });
  // The unrelated task completes only if the pool started extra workers while the renewal and its
  // waiters were blocked.
  EXPECT_EQ(unrelated.join_for(real, 1s), 42) << "the renewal and its waiters held every worker";

  service().release_stalls();
  EXPECT_TRUE(restore.join_for(real, kDeadline).has_value());
  for (auto& w : waiting) EXPECT_EQ(w.join_for(real, kDeadline), true);
  // One request shows that the waiters took the renewal's result instead of renewing again.
  EXPECT_EQ(hits(kToken), 1u) << "the waiters shared the one renewal";
  {
    // Stops the refresh loop the restore started before waiting for the runtime to go idle.
    std::lock_guard slot(stalled->refresh_task_mutex);
    if (stalled->refresh_task) stalled->refresh_task->abort();
  }
  app_runtime->wait_idle();
}

// ---------------------------------------------------------------- freshness

TEST_F(AuthTest, FreshSessionRenewsOnlyWhenTheMarginIsNotCovered) {
  struct Case {
    uint64_t margin;
    std::chrono::seconds left;
    bool renews;
  };
  // A margin under 90 s counts as 90: 91 s left needs nothing, 90 s renews, so renewal happens
  // when the time left is at most the margin. The same boundary holds at 300 s, and the forced
  // margin renews even with 100000 s left.
  const Case cases[] = {
      {30, 91s, false},  {30, 90s, true}, {300, 301s, false},
      {300, 300s, true}, {0, 91s, false}, {kForcedRefresh, 100000s, true},
  };
  for (const auto& c : cases) {
    const Session s = due_in(sign_in(), c.left);
    publish(s);
    service().clear_requests();
    auto r = fresh_session(auth(), c.margin);
    ASSERT_TRUE(r && *r) << c.margin << "/" << c.left.count();
    EXPECT_EQ(hits(kToken), c.renews ? 1u : 0u) << c.margin << "/" << c.left.count();
    EXPECT_EQ((*r)->access_token != s.access_token, c.renews);
  }
}

TEST_F(AuthTest, FreshSessionWithNobodySignedInSendsNothing) {
  // Even the forced margin sends nothing when the cell is empty, and the result is success with no
  // session.
  auto r = fresh_session(auth(), kForcedRefresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(AuthTest, ConcurrentCallersShareOneRenewal) {
  const Session s = due_in(sign_in(), 60s);
  publish(s);
  service().clear_requests();
  // The stall holds the first renewal at the service while the second caller arrives.
  service().add_fault(Fault{.path = kToken, .action = FaultAction::Stall});

  auto first = in_background([&] { return fresh_session(auth(), 330); });
  ASSERT_TRUE(service().wait_for_request([](auto& r) { return r.path == kToken; }, real_deadline()));
  std::promise<void> second_started;
  auto second = in_background([&] {
    second_started.set_value();
    return fresh_session(auth(), 330);
  });
  second_started.get_future().wait();
  service().release_stalls();

  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kDeadline), std::future_status::ready);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && *a && b && *b);
  // Both callers get the same new token from a single request.
  EXPECT_EQ((*a)->access_token, (*b)->access_token);
  EXPECT_NE((*a)->access_token, s.access_token);
  EXPECT_EQ(hits(kToken), 1u);
}

// ------------------------------------------------------------- refresh loop

TEST_F(AuthTest, TheLoopRenewsOnceLessThanTwoMinutesAreLeft) {
  // 121 s left is just above the loop's 120 s threshold, so the first tick, due at once, leaves
  // the session alone.
  const Session s = due_in(sign_in(), 121s);
  publish(s);
  service().clear_requests();
  start_session_refresh_loop(client->auth);
  const auto& ticks = auth().refresh_task->ticks();
  auto& real = *core::runtime::SystemClock::instance();

  ASSERT_TRUE(ticks.wait_changed(real, 0, real.now() + kDeadline)) << "the first tick is due at once";
  EXPECT_EQ(hits(kToken), 0u) << "121 s left";

  // Thirty seconds later 91 s remain, below 120, and the second tick renews.
  clock->advance(30s);
  ASSERT_TRUE(ticks.wait_changed(real, 1, real.now() + kDeadline));
  EXPECT_EQ(hits(kToken), 1u) << "91 s left";
  EXPECT_NE(current_access_token(auth()), s.access_token);
}

TEST_F(AuthTest, TheLoopRenewsASessionWithoutExpiryAtOnce) {
  Session s = sign_in();
  // An expires_at of 0 reads as already due, so the first tick renews.
  s.expires_at = 0;
  set_session(auth(), s);
  service().clear_requests();
  start_session_refresh_loop(client->auth);
  auto& real = *core::runtime::SystemClock::instance();
  ASSERT_TRUE(auth().refresh_task->ticks().wait_changed(real, 0, real.now() + kDeadline));
  EXPECT_EQ(hits(kToken), 1u);
}

TEST_F(AuthTest, ARestartedLoopStopsTheEarlierOne) {
  start_session_refresh_loop(client->auth);
  // A copy of the handle shares its state, so it sees the abort that the restart makes.
  auto first = *auth().refresh_task;
  start_session_refresh_loop(client->auth);
  EXPECT_TRUE(first.aborted());
  EXPECT_FALSE(auth().refresh_task->aborted());
}

// ----------------------------------------------------------------- restore

TEST_F(AuthTest, RestoreRenewsADueSessionAndKeepsAFreshOne) {
  struct Case {
    std::chrono::seconds left;
    bool renews;
  };
  // 100 s left is due at restore and gets renewed and stored; 3600 s left is kept as it is.
  for (const Case& c : {Case{100s, true}, Case{3600s, false}}) {
    const Session s =
        due_in(parse_token_response(service().sign_in("r@example.com").answer, clock->wall_now()).value(), c.left);
    keychain->put(kKeychainService, account(), session_to_text(s));
    // Empties the cell so the restore sees no session meanwhile and publishes what it loads.
    take_session(auth());
    service().clear_requests();

    restore_session_at_startup(client->auth);
    EXPECT_TRUE(auth().restore_done.get());
    auto now = current_session(auth());
    ASSERT_TRUE(now);
    if (c.renews) {
      EXPECT_NE(now->access_token, s.access_token);
      EXPECT_EQ(stored(), session_to_text(*now));
    } else {
      EXPECT_EQ(*now, s);
    }
    runtime->wait_idle();  // the loop's first tick finds nothing to do
    EXPECT_EQ(hits(kToken), c.renews ? 1u : 0u);
  }
}

TEST_F(AuthTest, RestoreKeepsAStoredSessionWhoseRenewalFailsForAPassingReason) {
  const Session s = due_in(sign_in(), 10s);
  keychain->put(kKeychainService, account(), session_to_text(s));
  take_session(auth());
  service().clear_requests();
  service().add_fault(Fault{.path = kToken, .count = 1000, .status = 503});

  auto restore = in_background([&] { restore_session_at_startup(client->auth); });
  drive_clock_until_ready(restore);
  EXPECT_EQ(current_session(auth()), s);
  auto messages = logs.messages();
  // Gives a line's position, or the number of messages when the line is absent. The second check
  // therefore also proves the E-AUTH-06 line was logged.
  auto at = [&](std::string_view m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Session refresh failed (HTTP 503) [E-AUTH-01]"),
            at("Could not verify stored sign-in at startup; keeping it for now [E-AUTH-06]"));
  EXPECT_LT(at("Could not verify stored sign-in at startup; keeping it for now [E-AUTH-06]"),
            static_cast<std::ptrdiff_t>(messages.size()));

  // The loop's first tick, due at once, tries again: only its renewal can
  // now be waiting in a backoff.
  ASSERT_TRUE(clock->wait_for_blocked_waiters(1));
  // The tick has not finished, because its renewal is still in a backoff.
  EXPECT_EQ(auth().refresh_task->ticks().get(), 0u);
  // Let that renewal end: the reset service no longer knows the session.
  service().reset();
  clock->advance(1s);
  auto& real = *core::runtime::SystemClock::instance();
  ASSERT_TRUE(auth().refresh_task->ticks().wait_changed(real, 0, real.now() + kDeadline));
  EXPECT_FALSE(is_signed_in(auth()));
}

TEST_F(AuthTest, RestoreOfARejectedSessionSignsOut) {
  const Session s = due_in(sign_in(), 10s);
  keychain->put(kKeychainService, account(), session_to_text(s));
  take_session(auth());
  // Makes the service reject every existing session, so the restore's renewal is final.
  service().end_sessions();
  restore_session_at_startup(client->auth);
  EXPECT_FALSE(is_signed_in(auth()));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(logs.contains("Stored sign-in expired at startup; signed out"));
  // A restore that signs out still marks itself done.
  EXPECT_TRUE(auth().restore_done.get());
}

TEST_F(AuthTest, RestoreOfUnreadableTextStaysSignedOutWithoutALogLine) {
  // Neither non-JSON text nor a session without a user restores anything, and neither leaves a log
  // line under the authentication target.
  for (const char* text : {"not json", R"({"access_token":"a","refresh_token":"r","expires_at":1})"}) {
    keychain->put(kKeychainService, account(), text);
    logs.clear();
    restore_session_at_startup(client->auth);
    EXPECT_FALSE(is_signed_in(auth())) << text;
    for (const auto& r : logs.records()) EXPECT_NE(r.target, "ov_backend::auth") << r.message;
  }
}

TEST_F(AuthTest, RestoreLeavesASignInThatHappenedMeanwhile) {
  const Session stored_session = sign_in("old@example.com");
  // Empties the cell while the storage keeps the old session, then publishes a newer sign-in
  // before the restore runs.
  take_session(auth());
  const Session current = parse_token_response(service().sign_in("new@example.com").answer, clock->wall_now()).value();
  set_session(auth(), current);
  restore_session_at_startup(client->auth);
  EXPECT_EQ(current_session(auth()), current);
}

// ---------------------------------------------------------------- sign-out

TEST_F(AuthTest, SignOutWithNobodySignedInRemovesStorageAndSendsNothing) {
  keychain->put(kKeychainService, account(), "left over");
  // Even with nothing signed in, sign-out removes leftover storage and reports success without a
  // request.
  EXPECT_TRUE(sign_out(auth()));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(service().requests().empty());
}

TEST_F(AuthTest, SignOutToleratesAnAlreadyEndedServerSession) {
  // 401, 403 and 404 mean the server session has already ended; such a sign-out succeeds without a
  // log line.
  for (int status : {401, 403, 404}) {
    sign_in();
    logs.clear();
    service().add_fault(Fault{.path = kLogout, .status = status, .body = Json{{"msg", "gone"}}});
    EXPECT_TRUE(sign_out(auth())) << status;
    EXPECT_TRUE(logs.records().empty()) << status;
    EXPECT_FALSE(is_signed_in(auth()));
    EXPECT_EQ(stored(), std::nullopt);
  }
}

TEST_F(AuthTest, AFailedServerSignOutIsReportedButStaysSignedOut) {
  sign_in();
  // A dropped request fails the sign-out with a logged error, but the local sign-out still holds.
  service().add_fault(Fault{.path = kLogout, .action = FaultAction::Drop});
  auto r = sign_out(auth());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Network error: request");
  EXPECT_TRUE(logs.contains("Sign-out failed (Network error: request) [E-AUTH-05]"));
  EXPECT_FALSE(is_signed_in(auth()));
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(AuthTest, SignOutRenewsANearlyExpiredTokenFirst) {
  struct Case {
    bool renewal_works;
  };
  for (const Case& c : {Case{true}, Case{false}}) {
    // 60 s left makes sign-out renew before it ends the server session, whether or not that
    // renewal works.
    const Session s = due_in(sign_in(), 60s);
    publish(s);
    service().clear_requests();
    if (!c.renewal_works) service().add_fault(Fault{.path = kToken, .status = 500});
    EXPECT_TRUE(sign_out(auth()));
    auto logout = service().requests_to(kLogout);
    ASSERT_EQ(logout.size(), 1u);
    EXPECT_EQ(hits(kToken), 1u);
    // The logout carries the renewed token when the renewal worked, and the old one after the
    // failing renewal.
    const bool used_old = logout[0].header("Authorization") == "Bearer " + s.access_token;
    EXPECT_EQ(used_old, !c.renewal_works);
    EXPECT_FALSE(is_signed_in(auth())) << "a renewal during sign-out is not published";
  }
}

TEST_F(AuthTest, SignOutAfterExpiryEndsTheServerSessionInTheBackground) {
  // With nobody signed in, the default expiry text is returned and no background request is made.
  EXPECT_EQ(sign_out_after_expiry(auth()), "Your session expired. Please sign in again.");
  runtime->wait_idle();
  EXPECT_TRUE(service().requests().empty()) << "nobody was signed in";

  const Session s = sign_in();
  EXPECT_EQ(sign_out_after_expiry(auth(), "Token revoked"), "Token revoked");
  EXPECT_FALSE(is_signed_in(auth()));
  EXPECT_EQ(stored(), std::nullopt);
  // A status other than 0 waits for a logout the service actually answered. It carries the old
  // bearer and ends only the local scope.
  auto logout = service().wait_for_request([](auto& r) { return r.path == kLogout && r.status != 0; }, real_deadline());
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->header("Authorization"), "Bearer " + s.access_token);
  EXPECT_EQ(logout->query, "scope=local");
}

}  // namespace
}  // namespace ov::backend
