/*
 * Tests the /__dev control endpoints over HTTP: sign-in without a code, expiring and ending
 * sessions per address, a stop and restart that keeps the port and sessions, moving the clock,
 * changing the token lifetime, seeding preferences, and refusing bad control requests. `sign_in`
 * gives each test a bearer token, and `prefs_status` shows through a protected route whether that
 * token still works.
 */
#include <gtest/gtest.h>

#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::dev_service {
namespace {

using testing::bearer;

class ControlTest : public testing::DevServiceTest {
 protected:
  std::string sign_in(const std::string& email) {
    const auto r = http().post_json("/__dev/sign-in", Json{{"email", email}});
    EXPECT_EQ(r.status, 200) << r.body;
    // Falls back to an empty token when the answer is not JSON, so the next check sees 401 and the
    // test reports it instead of crashing.
    return r.json().value_or(Json::object()).value("access_token", "");
  }
  int prefs_status(const std::string& token) { return http().get("/api/users/preferences", bearer(token)).status; }
};

TEST_F(ControlTest, SessionsCanBeExpiredAndEndedPerUser) {
  const auto a = sign_in("a@example.com");
  const auto b = sign_in("b@example.com");
  ASSERT_EQ(prefs_status(a), 200);

  EXPECT_EQ(http().post_json("/__dev/sessions/expire", Json{{"email", "a@example.com"}}).status, 200);
  EXPECT_EQ(prefs_status(a), 401);
  EXPECT_EQ(prefs_status(b), 200);

  // An unknown address touches nobody.
  EXPECT_EQ(http().post_json("/__dev/sessions/end", Json{{"email", "nobody@example.com"}}).status, 200);
  EXPECT_EQ(prefs_status(b), 200);
  // With no email the end request reaches every user, so b's session ends too.
  EXPECT_EQ(http().post_json("/__dev/sessions/end", Json::object()).status, 200);
  EXPECT_EQ(prefs_status(b), 401);
}

TEST_F(ControlTest, AServiceStartedAgainComesBackOnItsPortWithItsSessions) {
  const auto token = sign_in("a@example.com");
  const auto port = service().port();
  service().stop();
  // Status 0 means no connection could be made at all.
  EXPECT_EQ(http().head("/healthz").status, 0) << "nothing listens while stopped";
  ASSERT_TRUE(service().start());
  EXPECT_EQ(service().port(), port);
  EXPECT_EQ(prefs_status(token), 200);
}

TEST_F(ControlTest, ClockAndLifetimeSettings) {
  ASSERT_EQ(http().post_json("/__dev/config", Json{{"accessTokenTtlSeconds", 120}}).status, 200);
  const auto token = sign_in("c@example.com");
  ASSERT_EQ(prefs_status(token), 200);
  // 121 seconds is one past the 120-second lifetime just set.
  ASSERT_EQ(http().post_json("/__dev/clock", Json{{"advanceSeconds", 121}}).status, 200);
  EXPECT_EQ(prefs_status(token), 401);

  // "soon" is not a whole number, and a config body without the field is also refused.
  EXPECT_EQ(http().post_json("/__dev/clock", Json{{"advanceSeconds", "soon"}}).status, 400);
  EXPECT_EQ(http().post_json("/__dev/config", Json::object()).status, 400);
}

TEST_F(ControlTest, PreferencesCanBeSeededForTheNextDownload) {
  const Json record{{"version", 1}, {"updatedAt", "2026-01-01T00:00:00.000Z"}, {"data", Json::object()}};
  // Preferences can be stored for an address before that user has ever signed in.
  ASSERT_EQ(http().put_json("/__dev/preferences", Json{{"email", "d@example.com"}, {"preferences", record}}).status,
            200);
  const auto token = sign_in("d@example.com");
  const auto r = http().get("/api/users/preferences", bearer(token));
  EXPECT_EQ(r.json().value_or(Json())["data"]["preferences"], record);
  EXPECT_EQ(http().get("/__dev/preferences?email=d%40example.com").json(), (Json{{"preferences", record}}));
  // An address with no user gets 404.
  EXPECT_EQ(http().get("/__dev/preferences?email=x%40example.com").status, 404);
}

TEST_F(ControlTest, MalformedControlRequestsAreRefused) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
  };
  // One case for each refusal: a transcript lacking text or answer, a body that is not JSON, a
  // sign-in with no email, an address with no code, usage lacking date, words and seconds, and an
  // unknown endpoint. Each answer must carry a string "error".
  const Case cases[] = {
      {"POST", "/__dev/transcripts", "{}", 400},
      {"POST", "/__dev/transcripts", "not json", 400},
      {"POST", "/__dev/sign-in", "{}", 400},
      {"GET", "/__dev/otp?email=none%40example.com", "", 404},
      {"POST", "/__dev/usage", R"({"email":"e@example.com"})", 400},
      {"POST", "/__dev/nothing", "{}", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r =
        std::string(c.method) == "GET" ? http().get(c.target) : http().post(c.target, c.body, "application/json");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.json().value_or(Json())["error"].is_string()) << r.body;
  }
  // Control traffic never shows up in the request log.
  EXPECT_TRUE(service().requests().empty());
}

}  // namespace
}  // namespace ov::dev_service
