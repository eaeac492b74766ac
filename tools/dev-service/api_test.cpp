/*
 * Exercises the dev service's /api routes end to end over HTTP through the DevServiceTest fixture.
 * The fixture's service() handle also queues transcripts, moves the clock and reads stored state
 * in-process. ApiTest signs in one fresh user per test in SetUp and builds bearer headers and
 * transcription uploads from that user's access token. The tests cover credential rejection,
 * request framing, upload validation, queued answers, tickets, AI commands, per-user records,
 * usage figures, account deletion and the request log, while raw_exchange bypasses the HTTP client
 * to send byte-exact requests.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::dev_service {
namespace {

using testing::bearer;
using testing::HttpResponse;

// Sends `request` as is on a new connection and returns everything the
// service answers until it closes the connection (at most 5 s).
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The receive timeout applies to each recv call, so the loop below ends when the service closes
  // the connection, an error occurs, or the service stays silent for 5 s.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE in the test
  // process. A failed connect or a short send leaves the answer empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    char buf[4096];
    // recv returns 0 when the service closes the connection and -1 on error or timeout, and either
    // ends the loop.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, std::size_t(n));
  }
  ::close(fd);
  return answer;
}

class ApiTest : public testing::DevServiceTest {
 protected:
  void SetUp() override {
    DevServiceTest::SetUp();
    // Each test gets its own signed-in user; user_ keeps its tokens and user id for the checks.
    user_ = service().sign_in("user@example.com");
  }
  HeaderList auth() const { return bearer(user_.access_token); }
  // Caller headers come first and the user's Authorization follows. The body is always sent as
  // application/octet-stream.
  HttpResponse transcribe(const std::string& query, const std::string& audio, HeaderList headers = {}) {
    for (const auto& h : auth()) headers.push_back(h);
    return http().post("/api/ai/transcribe?" + query, audio, "application/octet-stream", headers);
  }
  // A body that is not JSON records a failure showing the body text but returns an empty Json so
  // the test can go on.
  static Json json_of(const HttpResponse& r) {
    auto j = r.json();
    EXPECT_TRUE(j) << r.body;
    return j.value_or(Json());
  }

  SignedIn user_;
};

// Crosses every /api route with three bad credentials: none, an unknown token, and the anonymous
// key, which is no user's access token. Each must answer 401 with a string error, and afterwards
// the user's own token must still work.
TEST_F(ApiTest, EveryEndpointNeedsALiveBearerToken) {
  struct Case {
    const char* method;
    const char* target;
  };
  // The transcription target carries the required query, so it differs from a good request only in
  // its credentials.
  const Case cases[] = {
      {"POST", "/api/ai/transcribe/ticket"}, {"POST", "/api/ai/transcribe?magicFormatter=0&sampleRate=16000"},
      {"POST", "/api/ai/process-ai"},        {"GET", "/api/users/preferences"},
      {"PUT", "/api/users/preferences"},     {"POST", "/api/users/platform"},
      {"GET", "/api/users/heard-from"},      {"PUT", "/api/users/heard-from"},
      {"GET", "/api/ai/usage?days=7"},       {"DELETE", "/api/users/me"},
  };
  const std::pair<const char*, HeaderList> credentials[] = {
      {"none", {}},
      {"unknown", bearer("not-a-token")},
      {"anonymous key", bearer(service().anon_key())},
  };
  for (const auto& c : cases) {
    for (const auto& [who, headers] : credentials) {
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " with " + who);
      HttpResponse r;
      const std::string method = c.method;
      if (method == "GET") r = http().get(c.target, headers);
      if (method == "POST") r = http().post(c.target, "{}", "application/json", headers);
      if (method == "PUT") r = http().put_json(c.target, Json::object(), headers);
      if (method == "DELETE") r = http().del(c.target, headers);
      EXPECT_EQ(r.status, 401);
      const auto j = r.json();
      ASSERT_TRUE(j && (*j)["error"].is_string()) << r.body;
    }
  }
  // The account survived all of that.
  EXPECT_EQ(http().get("/api/users/preferences", auth()).status, 200);
}

// Sends a POST whose head has neither Content-Length nor chunked coding. The service must treat
// the body as empty and still issue a ticket; api_ticket ignores the body, so only the head is
// judged.
TEST_F(ApiTest, PostWithoutBodyFramingHasAnEmptyBody) {
  // No Content-Length and no chunked coding: the request ends with its head.
  const auto answer = raw_exchange(service().port(),
                                   "POST /api/ai/transcribe/ticket HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Authorization: Bearer " +
                                       user_.access_token + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_NE(answer.find("\"ticket\""), std::string::npos) << answer;
}

// HEAD /healthz answers 200 with an empty body and needs no credentials. With valid credentials,
// an unknown /api path gives 404, while GET on the POST-only platform route gives 405.
TEST_F(ApiTest, HealthProbeNeedsNoCredentials) {
  const auto head = http().head("/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(http().get("/healthz").status, 200);
  EXPECT_EQ(http().get("/api/nothing-here", auth()).status, 404);
  EXPECT_EQ(http().get("/api/users/platform", auth()).status, 405);
}

// Two transcripts are queued, one in-process and one through /__dev/transcripts, and uploads
// receive them in queue order before the default text. Each upload is 3200 bytes, which is 0.1 s
// at 16 kHz.
TEST_F(ApiTest, TranscriptionAnswersQueuedTextsInOrderThenTheDefault) {
  service().queue_transcript({.text = "Bonjour tout le monde", .detected_language = "fr"});
  http().post_json("/__dev/transcripts", Json{{"text", "second"}, {"originalTranscription", "um second"}});
  const std::string audio(3200, '\x01');

  const auto first =
      json_of(transcribe("magicFormatter=1&sampleRate=16000&language=en&formatterEngine=standard", audio));
  EXPECT_EQ(first["type"], "transcription");
  EXPECT_EQ(first["text"], "Bonjour tout le monde");
  // The queued language fr wins over the requested en.
  EXPECT_EQ(first["detectedLanguage"], "fr");
  EXPECT_EQ(first["aiMode"], "autoformat");
  EXPECT_EQ(first["audioBytes"], 3200);

  const auto second = json_of(transcribe("magicFormatter=0&sampleRate=16000&language=de", audio));
  EXPECT_EQ(second["text"], "second");
  EXPECT_EQ(second["originalTranscription"], "um second");
  EXPECT_EQ(second["detectedLanguage"], "de");  // the asked language when none was queued
  EXPECT_FALSE(second.contains("aiMode"));

  // With the queue drained and no language asked for, the default text comes back in en.
  const auto third = json_of(transcribe("magicFormatter=0&sampleRate=16000", audio));
  EXPECT_EQ(third["text"], std::string(kDefaultTranscript));
  EXPECT_EQ(third["detectedLanguage"], "en");

  // An empty upload with nothing queued reports no_speech.
  EXPECT_EQ(json_of(transcribe("magicFormatter=0&sampleRate=16000", ""))["reason"], "no_speech");
}

// A queued answer is sent as is, with status 200, in place of a transcription.
TEST_F(ApiTest, QueuedAnswerReplacesTheWholeReply) {
  service().queue_transcript({.answer = Json{{"type", "transcription_failed"}, {"message", "engine down"}}});
  const auto r = transcribe("magicFormatter=0&sampleRate=16000", "abcd");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (Json{{"type", "transcription_failed"}, {"message", "engine down"}}));
}

// Each case gives the expected status. error, when set, must match exactly, and headers are added
// after the user's Authorization. The upload is bytes copies of the letter a, so an odd count such
// as 11 is half a sample.
TEST_F(ApiTest, TranscriptionRefusesMalformedUploads) {
  struct Case {
    const char* name;
    std::string query;
    std::string content_type;
    std::size_t bytes;
    int status;
    const char* error = nullptr;
    HeaderList headers = {};
  };
  const std::string plain = "magicFormatter=0&sampleRate=16000";
  const Case cases[] = {
      {"no magicFormatter", "sampleRate=16000", "application/octet-stream", 10, 400},
      {"no sampleRate", "magicFormatter=0", "application/octet-stream", 10, 400},
      {"bad sampleRate", "magicFormatter=0&sampleRate=16k", "application/octet-stream", 10, 400},
      {"unknown engine", "magicFormatter=1&sampleRate=16000&formatterEngine=x", "application/octet-stream", 10, 400},
      {"not audio", "magicFormatter=0&sampleRate=16000", "application/json", 10, 415},
      // 600 s of 1 Hz 16-bit audio plus one sample.
      {"too long", "magicFormatter=0&sampleRate=1", "application/octet-stream", 600 * 2 + 2, 413,
       "Recording exceeds the maximum duration"},
      {"longest allowed", "magicFormatter=0&sampleRate=1", "application/octet-stream", 600 * 2, 200},
      {"half a sample", plain, "application/octet-stream", 11, 400, "Audio must be whole 16-bit samples"},
      {"empty language", plain + "&language=", "application/octet-stream", 10, 400},
      {"empty spelling", plain + "&spelling=", "application/octet-stream", 10, 400},
      {"repeated name", plain + "&language=en&language=de", "application/octet-stream", 10, 400},
      {"engine without formatter", plain + "&formatterEngine=standard", "application/octet-stream", 10, 400},
      {"formatter without engine", "magicFormatter=1&sampleRate=16000", "application/octet-stream", 10, 400},
      {"instructions for standard", "magicFormatter=1&sampleRate=16000&formatterEngine=standard&formatterInstructions=",
       "application/octet-stream", 10, 400},
      {"empty instructions for classic",
       "magicFormatter=1&sampleRate=16000&formatterEngine=classic&formatterInstructions=", "application/octet-stream",
       10, 200},
      {"another platform",
       plain,
       "application/octet-stream",
       10,
       400,
       "Unknown X-App-Platform",
       {{"X-App-Platform", "web"}}},
      {"version of another client", plain, "application/octet-stream", 10, 400, nullptr, {{"X-App-Version", "1.2.3"}}},
      {"desktop client",
       plain,
       "application/octet-stream",
       10,
       200,
       nullptr,
       {{"X-App-Platform", "desktop"}, {"X-App-Version", "desktop/1.2.3"}}},
  };
  // Every answer, success or not, must be JSON, and every refusal must carry a string error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = auth();
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    const auto r = http().post("/api/ai/transcribe?" + c.query, std::string(c.bytes, 'a'), c.content_type, headers);
    EXPECT_EQ(r.status, c.status);
    const auto j = r.json();
    ASSERT_TRUE(j) << r.body;
    if (c.status != 200) {
      EXPECT_TRUE((*j)["error"].is_string()) << r.body;
    }
    if (c.error != nullptr) {
      EXPECT_EQ((*j)["error"], c.error);
    }
  }
}

// The ticket is requested with an empty body and no content type. It is accepted for its own user,
// refused when forged, and refused for another signed-in user even when that user sends a valid
// token.
TEST_F(ApiTest, TicketIsAcceptedForItsOwnUserOnly) {
  const auto answer = json_of(http().post("/api/ai/transcribe/ticket", "", "", auth()));
  ASSERT_TRUE(answer["ticket"].is_string());
  ASSERT_TRUE(answer["expiresAt"].is_number_integer());
  const auto ticket = answer["ticket"].get<std::string>();
  const std::string query = "magicFormatter=0&sampleRate=16000";

  EXPECT_EQ(transcribe(query, "ab", {{"X-Transcribe-Ticket", ticket}}).status, 200);
  EXPECT_EQ(transcribe(query, "ab", {{"X-Transcribe-Ticket", "tkt_forged"}}).status, 403);

  const auto other = service().sign_in("other@example.com");
  const auto r = http().post("/api/ai/transcribe?" + query, "ab", "application/octet-stream",
                             {{"Authorization", "Bearer " + other.access_token}, {"X-Transcribe-Ticket", ticket}});
  EXPECT_EQ(r.status, 403);

  // advance_clock moves the service's clock. Tickets are not consumed on use, so the ticket that
  // succeeded earlier now fails through expiry alone.
  service().advance_clock(std::chrono::minutes(11));
  const auto late = transcribe(query, "ab", {{"X-Transcribe-Ticket", ticket}});
  EXPECT_EQ(late.status, 403);
}

// Every case sends the same text, and the expected responses show that text has no effect.
// Refusals must answer success false with a string error.
TEST_F(ApiTest, AiCommandsTransformTheirInput) {
  struct Case {
    const char* name;
    Json options;
    int status;
    Json response;
  };
  const Case cases[] = {
      {"rewrite", Json{{"mode", "rewrite"}, {"prompt", "make it formal"}, {"selectedText", "hey"}}, 200,
       "Rewritten (make it formal): hey"},
      {"reply with name",
       Json{{"mode", "reply"}, {"prompt", "say yes"}, {"clipboardContent", "Lunch?"}, {"userName", "Ada"}}, 200,
       "Reply (say yes) to: Lunch?\nAda"},
      {"reply to empty clipboard", Json{{"mode", "reply"}, {"prompt", "say hi"}, {"clipboardContent", ""}}, 200,
       "Reply (say hi) to: "},
      {"rewrite without selection", Json{{"mode", "rewrite"}, {"prompt", "x"}}, 400, nullptr},
      {"reply without clipboard", Json{{"mode", "reply"}, {"prompt", "x"}}, 400, nullptr},
      {"unknown mode", Json{{"mode", "sing"}, {"prompt", "x"}}, 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r =
        http().post_json("/api/ai/process-ai", Json{{"text", "whatever was said"}, {"options", c.options}}, auth());
    EXPECT_EQ(r.status, c.status);
    const auto j = json_of(r);
    if (c.status == 200) {
      EXPECT_EQ(j["success"], true);
      EXPECT_EQ(j["data"]["response"], c.response);
    } else {
      EXPECT_EQ(j["success"], false);
      EXPECT_TRUE(j["error"].is_string());
    }
  }
}

// Preferences are null before any PUT and come back exactly as stored, including version. They
// also match what the service holds in-process for the address. A second user sees null, and the
// bad bodies lack preferences, data and updatedAt in turn.
TEST_F(ApiTest, PreferencesRoundTripPerUser) {
  EXPECT_EQ(json_of(http().get("/api/users/preferences", auth())),
            (Json{{"success", true}, {"data", Json{{"preferences", nullptr}}}}));
  const Json record{{"version", 1}, {"updatedAt", "2026-12-13T10:00:00.000Z"}, {"data", Json{{"language", "fr"}}}};
  EXPECT_EQ(http().put_json("/api/users/preferences", Json{{"preferences", record}}, auth()).status, 200);
  EXPECT_EQ(json_of(http().get("/api/users/preferences", auth()))["data"]["preferences"], record);
  EXPECT_EQ(service().preferences("user@example.com"), record);

  const auto other = service().sign_in("other@example.com");
  EXPECT_EQ(json_of(http().get("/api/users/preferences", bearer(other.access_token)))["data"]["preferences"], nullptr);

  const Json bad[] = {Json::object(), Json{{"preferences", Json{{"updatedAt", "x"}}}},
                      Json{{"preferences", Json{{"data", Json::object()}}}}};
  for (const auto& body : bad) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(http().put_json("/api/users/preferences", body, auth()).status, 400);
  }
}

// A detail without a source is refused and asking goes on; once a source is stored, ask turns
// false.
TEST_F(ApiTest, HeardFromAsksUntilAnswered) {
  EXPECT_EQ(json_of(http().get("/api/users/heard-from", auth())), (Json{{"success", true}, {"ask", true}}));
  EXPECT_EQ(http().put_json("/api/users/heard-from", Json{{"detail", "x"}}, auth()).status, 400);
  EXPECT_EQ(http().put_json("/api/users/heard-from", Json{{"source", "friend"}, {"detail", "Bo"}}, auth()).status, 200);
  EXPECT_EQ(json_of(http().get("/api/users/heard-from", auth()))["ask"], false);
}

// A report without app_version is refused.
TEST_F(ApiTest, PlatformReportIsChecked) {
  EXPECT_EQ(http().post_json("/api/users/platform", Json{{"platform", "mac"}, {"app_version", "0.1.0"}}, auth()).status,
            200);
  EXPECT_EQ(http().post_json("/api/users/platform", Json{{"platform", "mac"}}, auth()).status, 400);
}

// One 6-word, 3 s transcription lands today, and a 1000-word entry is injected for 2000-01-01,
// outside a 7-day window. The week therefore counts one request, 6 words at 120 wpm and 6 s saved.
// A days value larger than the calendar is capped by the service and reaches the 2000 entry.
TEST_F(ApiTest, UsageSumsTranscriptionsOfThePeriod) {
  // 16 kHz 16-bit mono: 96000 bytes are 3 s.
  service().queue_transcript({.text = "one two three four five six"});
  transcribe("magicFormatter=0&sampleRate=16000", std::string(96000, 'a'));
  http().post_json("/__dev/usage",
                   Json{{"email", "user@example.com"}, {"date", "2000-01-01"}, {"words", 1000}, {"seconds", 60}});

  const auto week = json_of(http().get("/api/ai/usage?days=7", auth()));
  EXPECT_EQ(week["success"], true);
  const auto& data = week["data"];
  EXPECT_EQ(data["totalRequests"], 1);
  EXPECT_EQ(data["totalWordsSpoken"], 6);
  EXPECT_EQ(data["avgWordsPerMinute"], 120);  // 6 words in 3 s
  EXPECT_EQ(data["timeSaved"], 6);            // 9 s of typing at 40 wpm, less 3 s
  ASSERT_EQ(data["dailyActivity"].size(), 1u);
  EXPECT_EQ(data["dailyActivity"][0]["words"], 6);
  EXPECT_FALSE(data.contains("comparison"));

  // include=comparison adds wpm and timeSaved rankings; only their presence as numbers is checked.
  const auto compared = json_of(http().get("/api/ai/usage?days=7&include=comparison", auth()));
  EXPECT_TRUE(compared["data"]["comparison"]["wpm"]["topPercent"].is_number());
  EXPECT_TRUE(compared["data"]["comparison"]["timeSaved"]["percentile"].is_number());

  // A period longer than the calendar reaches back to the oldest entry.
  EXPECT_EQ(json_of(http().get("/api/ai/usage?days=4294967295", auth()))["data"]["totalRequests"], 2);

  // A missing days and a negative one are both refused.
  EXPECT_EQ(http().get("/api/ai/usage", auth()).status, 400);
  EXPECT_EQ(http().get("/api/ai/usage?days=-1", auth()).status, 400);
}

// After deletion the same access token is refused because its session has ended. The stored
// preferences are gone in-process, and signing in with the same address gives a different user id.
TEST_F(ApiTest, DeletingTheAccountEndsItsSessionsAndData) {
  http().put_json("/api/users/preferences",
                  Json{{"preferences", Json{{"version", 1}, {"updatedAt", "t"}, {"data", Json::object()}}}}, auth());
  const auto r = http().del("/api/users/me", auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (Json{{"success", true}}));
  EXPECT_EQ(http().get("/api/users/preferences", auth()).status, 401);
  EXPECT_FALSE(service().preferences("user@example.com"));
  // Signing in again makes a new account.
  const auto again = service().sign_in("user@example.com");
  EXPECT_NE(again.user_id, user_.user_id);
}

// The log is cleared first, so exactly these three requests appear. Entries keep the text body,
// request headers and status, the raw query next to its decoded name-value pairs, and a binary
// body as base64 with its byte count.
TEST_F(ApiTest, RequestLogKeepsWhatWasSent) {
  service().clear_requests();
  http().put_json(
      "/api/users/heard-from", Json{{"source", "a b&c"}},
      {{"Authorization", "Bearer " + user_.access_token}, {"X-Device-Id", "0b9e0c44-8f4e-4d0e-9d43-8c7d3c1f0a11"}});
  http().get("/api/ai/usage?days=30&include=comparison%2Cother&x=a%20b", auth());
  transcribe("magicFormatter=0&sampleRate=16000", std::string("\xff\x00\x01", 3));

  const auto log = http().get("/__dev/requests");
  const auto list = (*log.json())["requests"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["method"], "PUT");
  EXPECT_EQ(list[0]["body"], R"({"source":"a b&c"})");
  EXPECT_EQ(list[0]["headers"]["X-Device-Id"], "0b9e0c44-8f4e-4d0e-9d43-8c7d3c1f0a11");
  EXPECT_EQ(list[0]["status"], 200);
  EXPECT_EQ(list[1]["query"], "days=30&include=comparison%2Cother&x=a%20b");
  EXPECT_EQ(list[1]["queryPairs"],
            (Json::array({Json::array({"days", "30"}), Json::array({"include", "comparison,other"}),
                          Json::array({"x", "a b"})})));
  EXPECT_EQ(list[2]["bodyBase64"], "/wAB");
  EXPECT_EQ(list[2]["bodyBytes"], 3);
  EXPECT_EQ(list[2]["complete"], true);

  // requests_to filters the in-process log by path. Header lookup there ignores case, and
  // REMOTE_ADDR is not reported as a header.
  const auto in_process = service().requests_to("/api/users/heard-from");
  ASSERT_EQ(in_process.size(), 1u);
  EXPECT_EQ(in_process[0].json_body(), (Json{{"source", "a b&c"}}));
  EXPECT_EQ(in_process[0].header("x-device-id"), "0b9e0c44-8f4e-4d0e-9d43-8c7d3c1f0a11");
  EXPECT_FALSE(in_process[0].header("REMOTE_ADDR"));
}

}  // namespace
}  // namespace ov::dev_service
