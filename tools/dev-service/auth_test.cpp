/*
 * Tests the sign-in service's email-code flow, token refresh, logout and error answers over HTTP,
 * with a fresh dev service for each test. The AuthTest helpers send the anonymous key with each
 * auth call, and `api_status` probes a protected route with only the bearer token. The tests drive
 * `service()` to move its clock, shorten token lifetimes, expire tokens or end sessions, then
 * check how both token kinds behave afterwards. Error answers are checked in two shapes: auth
 * routes answer with msg/error_code, while key and API refusals use message or error.
 */
#include <gtest/gtest.h>

#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::dev_service {
namespace {

using testing::auth_headers;
using testing::bearer;
using testing::HttpResponse;

// Builds the body of a code request. With `create_user` false, an unknown address is refused
// rather than signed up, as the "no sign-up wanted" case shows with 422 and otp_disabled.
Json otp_body(const std::string& email, bool create_user = true) {
  return Json{{"email", email},
              {"data", Json::object()},
              {"create_user", create_user},
              {"gotrue_meta_security", Json{{"captcha_token", nullptr}}},
              {"code_challenge", nullptr},
              {"code_challenge_method", nullptr}};
}

// Builds the body that trades an emailed code for a session. Only type "email" is accepted; the
// "other type" case sends "sms" and gets validation_failed.
Json verify_body(const std::string& email, const std::string& code) {
  return Json{
      {"email", email}, {"token", code}, {"type", "email"}, {"gotrue_meta_security", Json{{"captcha_token", nullptr}}}};
}

class AuthTest : public testing::DevServiceTest {
 protected:
  // Every auth call carries the anonymous key. `token` stays empty for calls made before a session
  // exists.
  HttpResponse auth_post(const std::string& target, const Json& body, const std::string& token = {}) {
    return http().post_json(target, body, auth_headers(service().anon_key(), token));
  }
  // The grant type travels in the query and the token in the JSON body; each success rotates both
  // tokens.
  HttpResponse refresh(const std::string& refresh_token) {
    return auth_post("/auth/v1/token?grant_type=refresh_token", Json{{"refresh_token", refresh_token}});
  }
  // Logout sends no body; the access token alone names the session to end.
  HttpResponse logout(const std::string& access_token) {
    return http().post("/auth/v1/logout?scope=local", "", "application/json",
                       auth_headers(service().anon_key(), access_token));
  }
  // Sends no anonymous key, only the bearer token, and keeps just the status: 200 for a live
  // token, 401 once it has expired or its session has ended.
  int api_status(const std::string& access_token) {
    return http().get("/api/users/preferences", bearer(access_token)).status;
  }
  // The error body of the authentication service: msg and error_code texts.
  static void expect_auth_error(const HttpResponse& r, int status, const std::string& code) {
    EXPECT_EQ(r.status, status) << r.body;
    const auto json = r.json();
    // An ASSERT failure returns from this helper only, so the calling test goes on to its next
    // check.
    ASSERT_TRUE(json && json->is_object()) << r.body;
    ASSERT_TRUE(json->contains("msg") && (*json)["msg"].is_string()) << r.body;
    EXPECT_FALSE((*json)["msg"].get<std::string>().empty());
    ASSERT_TRUE(json->contains("error_code")) << r.body;
    EXPECT_EQ((*json)["error_code"], code) << r.body;
  }
};

TEST_F(AuthTest, CodeSignInRefreshAndLogoutRoundTrip) {
  const std::string email = "ada@example.com";
  const auto otp = auth_post("/auth/v1/otp", otp_body(email));
  ASSERT_EQ(otp.status, 200) << otp.body;

  // The code is read straight from the service and must have six characters.
  const auto code = service().latest_otp(email);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  // The code is also readable over the control endpoint.
  const auto control = http().get("/__dev/otp?email=ada%40example.com");
  ASSERT_EQ(control.status, 200);
  // The `%40` in the query stands for "@", so the control endpoint must form-decode the address to
  // find the same code.
  EXPECT_EQ((*control.json())["code"], *code);

  const auto verify = auth_post("/auth/v1/verify", verify_body(email, *code));
  ASSERT_EQ(verify.status, 200) << verify.body;
  const auto session = *verify.json();
  ASSERT_TRUE(session["access_token"].is_string());
  ASSERT_TRUE(session["refresh_token"].is_string());
  EXPECT_TRUE(session["expires_at"].is_number_integer());
  // 3600 seconds is the lifetime when no test changes it; TokensExpireWithTheServiceClock sets 60
  // and sees 60 here.
  EXPECT_EQ(session["expires_in"], 3600);
  EXPECT_EQ(session["user"]["email"], email);
  EXPECT_FALSE(session["user"]["id"].get<std::string>().empty());
  EXPECT_TRUE(session["user"]["created_at"].is_string());
  EXPECT_TRUE(session["user"]["updated_at"].is_string());
  const auto access = session["access_token"].get<std::string>();
  EXPECT_EQ(api_status(access), 200);

  // A code is good for one verification only.
  expect_auth_error(auth_post("/auth/v1/verify", verify_body(email, *code)), 403, "otp_expired");

  // Refreshing must hand out a new pair of tokens for the same user id.
  const auto renewed = refresh(session["refresh_token"]);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const auto next = *renewed.json();
  EXPECT_NE(next["refresh_token"], session["refresh_token"]);
  EXPECT_NE(next["access_token"], session["access_token"]);
  EXPECT_EQ(next["user"]["id"], session["user"]["id"]);
  const auto next_access = next["access_token"].get<std::string>();
  EXPECT_EQ(api_status(next_access), 200);

  // Logout ends the session, so the access token from before the refresh dies too, because both
  // belong to one session.
  const auto out = logout(next_access);
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_EQ(api_status(next_access), 401);
  EXPECT_EQ(api_status(access), 401);  // same session
  // After logout, refresh gets 400 while a second logout gets 403, with the same error code.
  expect_auth_error(refresh(next["refresh_token"]), 400, "session_not_found");
  // A second logout with the same token finds no session.
  expect_auth_error(logout(next_access), 403, "session_not_found");
}

// Rotation allows a grace window. The first token is rotated at time 0, and at 9 seconds a retry
// with it still returns fresh tokens. At 11 seconds it is past the ten-second window, so reuse
// ends the whole session, including the tokens the retry produced.
TEST_F(AuthTest, ARotatedRefreshTokenServesRetriesForTenSecondsThenEndsTheSession) {
  const auto first = service().sign_in("bo@example.com");
  const auto renewed = refresh(first.refresh_token);
  ASSERT_EQ(renewed.status, 200);

  // A client that lost the answer retries with the token it still holds.
  service().advance_clock(std::chrono::seconds(9));
  const auto retried = refresh(first.refresh_token);
  ASSERT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(api_status(retried.json()->at("access_token")), 200);
  const auto latest = retried.json()->at("refresh_token").get<std::string>();

  // Later reuse is taken for a stolen token and revokes the whole session.
  service().advance_clock(std::chrono::seconds(2));
  // 9 + 2 = 11 seconds since rotation, one past the window.
  expect_auth_error(refresh(first.refresh_token), 400, "refresh_token_already_used");
  // `latest` came from the same session, so the revocation caught it as well.
  expect_auth_error(refresh(latest), 400, "session_not_found");
  // A token that was never issued gets its own error code, distinct from a reused one.
  expect_auth_error(refresh("no-such-token"), 400, "refresh_token_not_found");
}

// Expiry here is forced without moving the clock. The API refusal carries an "error" text instead
// of msg/error_code, which is why it is checked by hand and not with expect_auth_error.
TEST_F(AuthTest, ExpiredAccessTokenIsRefusedUntilRefreshed) {
  const auto session = service().sign_in("cy@example.com");
  ASSERT_EQ(api_status(session.access_token), 200);

  service().expire_access_tokens();
  const auto refused = http().get("/api/users/preferences", bearer(session.access_token));
  EXPECT_EQ(refused.status, 401);
  ASSERT_TRUE(refused.json());
  EXPECT_EQ((*refused.json())["error"], "Access token expired");
  // Logging out needs a live token.
  expect_auth_error(logout(session.access_token), 403, "bad_jwt");

  // The refresh token outlives the access token, so the session recovers without a new sign-in.
  const auto renewed = refresh(session.refresh_token);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(api_status(renewed.json()->at("access_token")), 200);
}

TEST_F(AuthTest, TokensExpireWithTheServiceClock) {
  service().set_access_token_ttl(std::chrono::seconds(60));
  const auto session = service().sign_in("di@example.com");
  EXPECT_EQ(session.answer["expires_in"], 60);
  // Half the lifetime leaves room for the real clock to move on meanwhile.
  service().advance_clock(std::chrono::seconds(30));
  EXPECT_EQ(api_status(session.access_token), 200);
  service().advance_clock(std::chrono::seconds(30));
  // 30 + 30 reaches the 60-second lifetime; any real time that passed only pushes the token
  // further past it.
  EXPECT_EQ(api_status(session.access_token), 401);
}

// Ending sessions is per address: the other user's token keeps working.
TEST_F(AuthTest, EndedSessionsRefuseBothTokens) {
  const auto kept = service().sign_in("keep@example.com");
  const auto ended = service().sign_in("end@example.com");
  service().end_sessions("end@example.com");
  EXPECT_EQ(api_status(ended.access_token), 401);
  expect_auth_error(refresh(ended.refresh_token), 400, "session_not_found");
  EXPECT_EQ(api_status(kept.access_token), 200);
}

TEST_F(AuthTest, RejectedRequestsAnswerWithTheServiceErrorBody) {
  // Signs in this address first so the verify cases target a user that exists.
  service().sign_in("known@example.com");
  const auto otp_for = [](const std::string& email) { return otp_body(email); };
  struct Case {
    const char* name;
    std::string target;
    Json body;
    int status;
    const char* code;
  };
  const Case cases[] = {
      {"empty address", "/auth/v1/otp", otp_for(""), 400, "validation_failed"},
      {"malformed address", "/auth/v1/otp", otp_for("not-an-address"), 400, "validation_failed"},
      {"no sign-up wanted", "/auth/v1/otp", otp_body("new@example.com", false), 422, "otp_disabled"},
      {"wrong code", "/auth/v1/verify", verify_body("known@example.com", "000000"), 403, "otp_expired"},
      {"no code", "/auth/v1/verify", verify_body("known@example.com", ""), 400, "validation_failed"},
      {"other type", "/auth/v1/verify", Json{{"email", "known@example.com"}, {"token", "123456"}, {"type", "sms"}}, 400,
       "validation_failed"},
      {"other grant", "/auth/v1/token?grant_type=password", Json{{"refresh_token", "x"}}, 400, "validation_failed"},
      {"no refresh token", "/auth/v1/token?grant_type=refresh_token", Json::object(), 400, "validation_failed"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the case name, since every case runs through the same assertion.
    SCOPED_TRACE(c.name);
    expect_auth_error(auth_post(c.target, c.body), c.status, c.code);
  }
  // "{" is not valid JSON, so it fails before validation with bad_json rather than
  // validation_failed.
  const auto not_json = http().post("/auth/v1/otp", "{", "application/json", auth_headers(service().anon_key()));
  expect_auth_error(not_json, 400, "bad_json");
}

// An Authorization bearer alone does not stand in for the apikey header. These refusals use a
// "message" field, not msg.
TEST_F(AuthTest, AnonymousKeyIsRequired) {
  struct Case {
    const char* name;
    HeaderList headers;
    const char* message;
  };
  const Case cases[] = {
      {"missing", {{"Authorization", "Bearer " + service().anon_key()}}, "No API key found in request"},
      {"wrong", {{"apikey", "someone-elses-key"}}, "Invalid API key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = http().post_json("/auth/v1/otp", otp_body("ed@example.com"), c.headers);
    EXPECT_EQ(r.status, 401);
    ASSERT_TRUE(r.json());
    EXPECT_EQ((*r.json())["message"], c.message);
  }
  // Refused requests must leave no code stored for the address.
  EXPECT_FALSE(service().latest_otp("ed@example.com"));
}

class CustomKeyTest : public testing::DevServiceTest {
 protected:
  // Overrides the fixture's options so the service starts expecting "local-key" instead of the
  // default key.
  Options dev_service_options() const override {
    Options o;
    o.anon_key = "local-key";
    return o;
  }
};

TEST_F(CustomKeyTest, ExpectedKeyIsASetting) {
  const auto r = http().post_json("/auth/v1/otp", otp_body("fay@example.com"), auth_headers("local-key"));
  EXPECT_EQ(r.status, 200);
  // Once the key is configured, the default key is refused with 401.
  const auto other = http().post_json("/auth/v1/otp", otp_body("fay@example.com"), auth_headers(default_anon_key()));
  EXPECT_EQ(other.status, 401);
}

TEST(DevServiceDefaults, KeyHasTheShapeOfTheRealOne) {
  const auto& key = default_anon_key();
  EXPECT_EQ(key.size(), 208u);
  // Two dots split the key into three parts, like a JWT.
  EXPECT_EQ(std::count(key.begin(), key.end(), '.'), 2);
  EXPECT_EQ(default_port(), 8787);
}

TEST_F(AuthTest, SignInHelperUsesTheCodeExchange) {
  const auto answer = harness().sign_in_with_code("gil@example.com");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["user"]["email"], "gil@example.com");
  // The request log must hold exactly these two auth calls, in order.
  const auto paths = service().requests();
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].path, "/auth/v1/otp");
  EXPECT_EQ(paths[1].path, "/auth/v1/verify");
}

}  // namespace
}  // namespace ov::dev_service
