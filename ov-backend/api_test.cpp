/*
 * Tests the backend API layer against a simulated service: URL building with form-encoded queries,
 * environment naming from the API base, short error text, recognition of CDN refusals, and full
 * request exchanges through a client. The ApiTest fixture's get helper builds a GET ApiRequest and
 * sends it through api_request on the fixture's client. Exchange tests inject faults into the
 * simulated service, then inspect the requests it recorded and the hits counted per path.
 * clear_requests is called before the request under test so that sign-in traffic stays out of
 * those counts.
 */
#include "ov-backend/api.h"

#include <gtest/gtest.h>

#include "ov-backend/testing/backend_fixture.h"

namespace ov::backend {
namespace {

using core::json::Json;
using dev_service::Fault;
using dev_service::FaultAction;
using testing::kDeadline;
using testing::real_deadline;
using namespace std::chrono_literals;

constexpr const char* kPrefs = "/api/users/preferences";
constexpr const char* kToken = "/auth/v1/token";
// kExpired is the text expected whenever the server's rejection carries no usable message string.
constexpr const char* kExpired = "Your session expired. Please sign in again.";

class ApiTest : public testing::BackendTest {
 protected:
  // Every request made through this helper waits at most five seconds; query pairs default to
  // none, so no query string is sent.
  std::expected<Json, ApiError> get(const char* path, std::vector<std::pair<std::string, std::string>> query = {}) {
    ApiRequest r;
    r.method = HttpMethod::Get;
    r.path = path;
    r.query = std::move(query);
    r.timeout = 5s;
    return api_request(*client, r);
  }
};

// ------------------------------------------------------------------ URLs

TEST(ApiUrl, AppendsTheFormEncodedQuery) {
  struct Case {
    std::string base;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string url;
  };
  // The expected URLs show spaces becoming '+', reserved characters and '~' percent-encoded in
  // capitals, and non-ASCII bytes percent-encoded. A query already in the path is extended with
  // '&'. An empty '?' before a fragment is reused, with the pairs placed ahead of '#f'.
  const Case cases[] = {
      {"http://127.0.0.1:9", "/api/ai/usage", {}, "http://127.0.0.1:9/api/ai/usage"},
      {"http://127.0.0.1:9", "/a", {{"q", "a b&c"}}, "http://127.0.0.1:9/a?q=a+b%26c"},
      {"http://127.0.0.1:9",
       "/a",
       {{"days", "7"}, {"include", "x=y/z"}},
       "http://127.0.0.1:9/a?days=7&include=x%3Dy%2Fz"},
      {"http://127.0.0.1:9", "/a?v=1", {{"k", "\xc3\xa9~"}}, "http://127.0.0.1:9/a?v=1&k=%C3%A9%7E"},
      {"http://127.0.0.1:9", "/a?#f", {{"k", "v"}}, "http://127.0.0.1:9/a?k=v#f"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_url(c.base, c.path, c.query), c.url) << c.path;

  // An unparsable base is reported as a Network-kind error value, with the prefix checked rather
  // than the whole text.
  auto bad = api_url("not a url", "/a", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ApiError::Kind::Network);
  EXPECT_TRUE(bad.error().text.starts_with("Invalid backend URL: ")) << bad.error().text;
}

TEST(EnvironmentName, FollowsTheApiBase) {
  struct Case {
    std::string base;
    const char* env;
  };
  // Host matching is exact: "LOCALHOST" and the loopback address both map to "prod", and only
  // "localhost" gives "local".
  const Case cases[] = {
      {"https://" + std::string(development_api_host()), "dev"},
      {"http://localhost:3000", "local"},
      {"http://LOCALHOST:3000", "prod"},
      {"http://127.0.0.1:8787", "prod"},
  };
  for (const auto& c : cases) EXPECT_EQ(environment_name(c.base), c.env) << c.base;
  // The keychain account name ends with the environment name, so each environment keeps its own
  // stored sign-in.
  EXPECT_EQ(keychain_account_for("http://localhost"), "orvane.supabase.auth.token.local");
}

TEST(ApiErrorText, GivesTheShortText) {
  // The HTTP text names only the status; the body does not appear in it.
  HttpFailure failure{503, {}, Json("")};
  EXPECT_EQ(api_error_text(ApiError::http_failure(failure)), "HTTP 503");
  EXPECT_EQ(api_error_text(ApiError::cancelled()), "canceled");
  EXPECT_EQ(api_error_text(ApiError::network("Network error: dns")), "Network error: dns");
  EXPECT_EQ(api_error_text(ApiError::session_ended("Token revoked")), "Token revoked");
}

TEST(IsBlockedByCdn, RecognisesAnEdgeProxysRefusal) {
  struct Case {
    const char* name;
    HttpFailure failure;
    bool blocked;
  };
  // These cases show that cf- headers count only on a 403 and that a server header must be
  // printable. The 1020 code counts only as a number, text matching ignores case, and array bodies
  // are searched as well.
  const Case cases[] = {
      {"cf- header", {403, {{"cf-ray", "1"}}, Json("")}, true},
      {"cf- header on 404", {404, {{"cf-ray", "1"}}, Json("")}, false},
      {"server header", {403, {{"server", "CloudFlare"}}, Json("")}, true},
      {"server header not printable", {403, {{"server", "cloudflare\x01"}}, Json("")}, false},
      {"code 1020 in an object", {403, {}, Json{{"code", 1020}}}, true},
      {"code 1020 as text", {403, {}, Json{{"code", "1020"}}}, false},
      {"error code text in capitals", {403, {}, Json("ERROR CODE: 1020")}, true},
      {"cloudflare in an array", {403, {}, Json::array({"Cloudflare"})}, true},
      {"null body", {403, {}, Json(nullptr)}, false},
      {"ordinary refusal", {403, {{"server", "nginx"}}, Json{{"error", "Forbidden"}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_blocked_by_cdn(c.failure), c.blocked) << c.name;
}

// ------------------------------------------------------------ exchanges

TEST_F(ApiTest, SendsTheQueryTokenAndDeviceIdentity) {
  const Session s = sign_in();
  // Discards the requests made during sign-in so that only the exchange under test is recorded.
  service().clear_requests();
  auto answer = get("/api/users/heard-from", {{"q", "a b&c"}});
  ASSERT_TRUE(answer) << api_error_text(answer.error());
  auto seen = service().requests_to("/api/users/heard-from");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "q=a+b%26c");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + s.access_token);
  EXPECT_EQ(seen[0].header("X-Device-Id"), "0d4c5d1e-8a7b-4c3d-9e2f-112233445566");
  // A GET without a body carries no Content-Type header.
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);

  ApiRequest put = ApiRequest::to(endpoints::kPutHeardFrom);
  put.body = Json{{"source", "friend"}};
  ASSERT_TRUE(api_request(*client, put));
  auto sent = service().requests_to("/api/users/heard-from");
  // requests_to keeps every recorded request for the path, so the PUT is the second entry.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "PUT");
  EXPECT_EQ(sent[1].header("Content-Type"), "application/json");
  // The JSON body is sent compact, with no spaces.
  EXPECT_EQ(sent[1].body, R"({"source":"friend"})");
}

TEST_F(ApiTest, NobodySignedInSendsNoBearer) {
  // With nobody signed in, the fault answers 200 directly, and the request still carries the
  // device identity but no bearer token.
  service().add_fault(Fault{.path = kPrefs, .status = 200, .body = Json{{"ok", true}}});
  EXPECT_EQ(get(kPrefs), (Json{{"ok", true}}));
  auto seen = service().requests_to(kPrefs);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_TRUE(seen[0].header("X-Device-Id"));
  EXPECT_EQ(seen[0].query, "");
}

TEST_F(ApiTest, AnswerBodiesBecomeJsonValues) {
  sign_in();
  struct Case {
    int status;
    Json fault_body;
    Json value;
  };
  // A null fault body arrives as an empty string value. Bodies of failed answers surface in the
  // error's http field rather than as the result.
  const Case cases[] = {
      {200, nullptr, Json("")},
      {204, nullptr, Json("")},
      {200, Json("plain words"), Json("plain words")},
      {200, Json{{"a", 1}}, Json{{"a", 1}}},
      {500, Json{{"error", "boom"}}, Json{{"error", "boom"}}},
      {404, Json("no such"), Json("no such")},
  };
  for (const auto& c : cases) {
    service().add_fault(Fault{.path = kPrefs, .status = c.status, .body = c.fault_body, .headers = {{"X-Extra", "1"}}});
    auto r = get(kPrefs);
    if (c.status < 300) {
      ASSERT_TRUE(r) << c.status;
      EXPECT_EQ(*r, c.value);
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, ApiError::Kind::Http);
    EXPECT_EQ(r.error().http->status, c.status);
    EXPECT_EQ(r.error().http->body, c.value);
    // Header names in the failure are stored in lower case, so "X-Extra" is found as "x-extra".
    EXPECT_EQ(r.error().http->headers.count("x-extra"), 1u) << "names in lower case";
    EXPECT_EQ(api_error_text(r.error()), fmt::format("HTTP {}", c.status));
  }
}

TEST_F(ApiTest, OneRejectionIsCuredByOneRenewal) {
  const Session s = sign_in();
  // Expiring the tokens makes the first attempt answer 401. The expected trace is one renewal at
  // the token path and then a single retry carrying the new token.
  service().expire_access_tokens();
  service().clear_requests();
  auto r = get(kPrefs);
  ASSERT_TRUE(r) << api_error_text(r.error());
  auto seen = service().requests_to(kPrefs);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, 401);
  EXPECT_EQ(seen[1].status, 200);
  EXPECT_NE(seen[1].header("Authorization"), "Bearer " + s.access_token);
  EXPECT_EQ(hits(kToken), 1u);
}

TEST_F(ApiTest, ASecondRejectionEndsTheSessionWithTheServersText) {
  struct Case {
    Json body;
    const char* text;
  };
  // Only a non-empty string "error" member becomes the message. An empty string, a number or a
  // bare string body all fall back to kExpired.
  const Case cases[] = {
      {Json{{"error", "Token revoked"}}, "Token revoked"},
      {Json{{"error", ""}}, kExpired},
      {Json{{"error", 7}}, kExpired},
      {Json("Token revoked"), kExpired},
  };
  for (const auto& c : cases) {
    sign_in();
    service().clear_requests();
    // count = 2 makes both the original attempt and its retry be rejected.
    service().add_fault(Fault{.path = kPrefs, .count = 2, .status = 401, .body = c.body});
    auto r = get(kPrefs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApiError::Kind::SessionEnded);
    EXPECT_EQ(api_error_text(r.error()), c.text);
    EXPECT_EQ(hits(kPrefs), 2u);
    // Exactly one renewal is tried; after that the session is dropped from memory and from
    // storage.
    EXPECT_EQ(hits(kToken), 1u);
    EXPECT_FALSE(is_signed_in(auth()));
    EXPECT_EQ(stored(), std::nullopt);
  }
}

TEST_F(ApiTest, ARejectionWhoseRenewalFailsSignsOutWithoutRetrying) {
  sign_in();
  service().clear_requests();
  service().add_fault(Fault{.path = kPrefs, .status = 401, .body = Json{{"error", "nope"}}});
  // The renewal answers 429, so no new token is obtained; the message then comes from the 401 body
  // and the request is not repeated.
  service().add_fault(Fault{.path = kToken, .status = 429});
  auto r = get(kPrefs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::SessionEnded);
  EXPECT_EQ(r.error().text, "nope");
  EXPECT_EQ(hits(kPrefs), 1u);
  EXPECT_EQ(logs.count_containing("Request rejected (HTTP 401) and session refresh failed; not retried [E-AUTH-16]"),
            1u);
  EXPECT_FALSE(is_signed_in(auth()));
}

TEST_F(ApiTest, ARejectedRenewalEndsTheRequest) {
  sign_in();
  service().clear_requests();
  service().add_fault(Fault{.path = kPrefs, .status = 401});
  // A 400 from the token path ends the session, and its "msg" text is not what the caller sees;
  // kExpired is.
  service().add_fault(Fault{.path = kToken, .status = 400, .body = Json{{"msg", "gone"}}});
  auto r = get(kPrefs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::SessionEnded);
  EXPECT_EQ(r.error().text, kExpired);
  EXPECT_EQ(hits(kPrefs), 1u);
}

TEST_F(ApiTest, ADueSessionIsRenewedBeforeSendingOrUsedAsItIsWhenRenewalFails) {
  struct Case {
    bool renewal_works;
  };
  for (const Case& c : {Case{true}, Case{false}}) {
    // The session is published as expiring in 200 seconds, so a renewal is tried before sending.
    // When that renewal fails, the old token is still sent and the request succeeds.
    const Session s = due_in(sign_in(), 200s);
    publish(s);
    service().clear_requests();
    if (!c.renewal_works) service().add_fault(Fault{.path = kToken, .status = 429});
    ASSERT_TRUE(get(kPrefs));
    EXPECT_EQ(hits(kToken), 1u);
    auto seen = service().requests_to(kPrefs);
    ASSERT_EQ(seen.size(), 1u);
    // The bearer equals the original token only in the case where renewal failed.
    EXPECT_EQ(seen[0].header("Authorization") == "Bearer " + s.access_token, !c.renewal_works);
  }
}

TEST_F(ApiTest, AnExpiredSessionIsNotSent) {
  // The session is due in 10 seconds and the service has ended all sessions, so the request never
  // reaches the preferences path.
  const Session s = due_in(sign_in(), 10s);
  publish(s);
  service().end_sessions();
  service().clear_requests();
  auto r = get(kPrefs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ApiError::Kind::SessionEnded);
  EXPECT_EQ(hits(kPrefs), 0u);
}

TEST_F(ApiTest, TransportFailuresAndCancellation) {
  sign_in();
  // Time limit: the answer is held back far longer than the request waits.
  service().add_fault(Fault{.path = kPrefs, .action = FaultAction::Delay, .delay = 10s});
  ApiRequest slow = ApiRequest::to(endpoints::kGetPreferences);
  // The 50 ms limit is far below the 10-second delay, so the request ends with a timeout.
  slow.timeout = 50ms;
  auto timed_out = api_request(*client, slow);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ApiError::Kind::Network);
  EXPECT_EQ(timed_out.error().text, "Network error: timeout");

  // Cancellation ends a request in flight at once.
  service().add_fault(Fault{.path = "/api/ai/usage", .action = FaultAction::Stall});
  ApiRequest held = ApiRequest::to(endpoints::kUsage);
  // The token is shared, so cancelling it here is seen by the request running on the background
  // thread.
  held.cancel = std::make_shared<CancelToken>();
  auto pending = in_background([&] { return api_request(*client, held); });
  // Waiting until the service has received the request ensures the cancellation hits an exchange
  // that is in flight.
  ASSERT_TRUE(service().wait_for_request([](auto& r) { return r.path == "/api/ai/usage"; }, real_deadline()));
  held.cancel->cancel();
  ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready);
  auto cancelled = pending.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ApiError::Kind::Cancelled);
  service().release_stalls();

  // Port 1 on the loopback address refuses connections. The trailing slashes are expected to be
  // stripped from api_base, and the account gets the "prod" suffix because this host is not
  // "localhost".
  auto unreachable = BackendClient::create(BackendClient::Options{
      .config = BackendConfig{"http://127.0.0.1:1///", base_url(), service().anon_key(), true},
      .data_dir = data_dir.path(),
      .secrets = std::make_shared<testing::SimSecretStore>(keychain),
      .runtime = runtime,
  });
  ASSERT_TRUE(unreachable);
  EXPECT_EQ((*unreachable)->api_base, "http://127.0.0.1:1");
  EXPECT_EQ((*unreachable)->auth->account, "orvane.supabase.auth.token.prod");
  auto refused = api_request(**unreachable, ApiRequest::to(endpoints::kGetPreferences));
  ASSERT_FALSE(refused);
  // A refused connection reads as "Network error: connect".
  EXPECT_EQ(api_error_text(refused.error()), "Network error: connect");
}

}  // namespace
}  // namespace ov::backend
