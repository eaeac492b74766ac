/*
 * Exercises DevService's fault injection and request recording against a live in-process instance.
 * Covered are chunked uploads observed while they stream, respond, delay, drop, cut and stall
 * faults set both in process and over HTTP, stop() ending a stalled upload, a bounded request log,
 * and reset. Streaming tests pair ChunkFeed, which can run a hook before a given chunk, with
 * wait_for_request, so the test acts at a known point of the upload, such as checking what the
 * service has read before sending more. FaultTest signs one user in before each test and sends
 * that bearer token on every API call.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::dev_service {
namespace {

using namespace std::chrono_literals;
using testing::bearer;
using testing::HttpResponse;

// The logged path carries no query, while the target adds the query the transcription request is
// sent with.
constexpr auto kTranscribe = "/api/ai/transcribe";
const std::string kTranscribeTarget = "/api/ai/transcribe?magicFormatter=0&sampleRate=16000";

// Each call gives a fresh 5 s limit, so every wait gets its own.
std::chrono::steady_clock::time_point deadline() { return std::chrono::steady_clock::now() + 5s; }

// Hands out the given chunks one per call, then ends the body.
class ChunkFeed {
 public:
  explicit ChunkFeed(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Runs `before` ahead of handing out chunk `index`.
  void before(std::size_t index, std::function<void()> hook) { hooks_[index] = std::move(hook); }
  // The hook for the next index runs before the end check, so a hook at chunks.size() runs after
  // the last chunk, just before the body ends. With two chunks, before(2, …) fires after the
  // second; further calls keep returning nullopt and run that hook again.
  std::optional<std::string> operator()() {
    if (const auto it = hooks_.find(next_); it != hooks_.end()) it->second();
    if (next_ >= chunks_.size()) return std::nullopt;
    return chunks_[next_++];
  }

 private:
  std::vector<std::string> chunks_;
  std::map<std::size_t, std::function<void()>> hooks_;
  std::size_t next_ = 0;
};

class FaultTest : public testing::DevServiceTest {
 protected:
  void SetUp() override {
    DevServiceTest::SetUp();
    // Each test starts with a fresh session for one user, whose access token authorises the API
    // calls.
    token_ = service().sign_in("f@example.com").access_token;
  }
  HeaderList auth() const { return bearer(token_); }
  HttpResponse stream(ChunkFeed& feed) {
    return http().post_chunked(
        kTranscribeTarget, [&] { return feed(); }, "application/octet-stream", auth());
  }
  std::optional<RecordedRequest> wait_for_bytes(std::size_t bytes) {
    return service().wait_for_request(
        [&](const RecordedRequest& r) { return r.path == kTranscribe && r.body_bytes >= bytes; }, deadline());
  }

  std::string token_;
};

TEST_F(FaultTest, ChunkedUploadIsReadAsItArrives) {
  ChunkFeed feed({std::string(1000, 'a'), std::string(500, 'b')});
  bool first_seen_before_last_sent = false;
  // Before the second chunk is offered, the service must already show exactly 1000 bytes and an
  // incomplete body, which shows the upload is read as it arrives.
  feed.before(1, [&] {
    const auto seen = wait_for_bytes(1000);
    first_seen_before_last_sent = seen && !seen->complete && seen->body_bytes == 1000;
  });
  const auto r = stream(feed);
  EXPECT_TRUE(first_seen_before_last_sent);
  ASSERT_EQ(r.status, 200) << r.body;
  // audioBytes counts the whole body: 1000 + 500 = 1500.
  EXPECT_EQ((*r.json())["audioBytes"], 1500);
  const auto log = service().requests_to(kTranscribe);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].complete);
  EXPECT_EQ(log[0].body, std::string(1000, 'a') + std::string(500, 'b'));
  // header() ignores case, so the header is found whatever case the client used.
  EXPECT_EQ(log[0].header("Transfer-Encoding"), "chunked");
}

TEST_F(FaultTest, BodyCutShortIsNeverComplete) {
  // A chunked upload whose connection closes before the last chunk.
  const std::string head = "POST " + kTranscribeTarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           token_ +
                           "\r\nContent-Type: application/octet-stream\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n";
  // A raw socket sends one 4-byte chunk and never the terminating zero-length chunk, which a
  // regular client would always send.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(service().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
  // The test waits until the 4 bytes are recorded, so the close happens mid-body rather than
  // before the head is read.
  ASSERT_TRUE(wait_for_bytes(4));
  ::close(fd);

  const auto ended = service().wait_for_request(
      [](const RecordedRequest& r) { return r.path == kTranscribe && r.status != 0; }, deadline());
  ASSERT_TRUE(ended);
  // -1 marks a request whose connection ended without an answer; the bytes read before that stay
  // in the log.
  EXPECT_EQ(ended->status, -1);
  EXPECT_FALSE(ended->complete);
  EXPECT_EQ(ended->body, "abcd");
}

TEST_F(FaultTest, RespondFaultsApplyToTheirPathMethodAndCount) {
  Fault fault;
  fault.path = "/api/users/heard-from";
  fault.method = "GET";
  // With count 2, exactly the next two matching GETs are answered 503, and the third reaches the
  // normal handler.
  fault.count = 2;
  fault.status = 503;
  fault.body = Json{{"error", "down for a moment"}};
  service().add_fault(fault);

  // Other paths and other methods on the same path are untouched.
  EXPECT_EQ(http().get("/api/users/preferences", auth()).status, 200);
  EXPECT_EQ(http().put_json("/api/users/heard-from", Json{{"source", "x"}}, auth()).status, 200);
  for (int i = 0; i < 2; ++i) {
    const auto r = http().get("/api/users/heard-from", auth());
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.json(), (Json{{"error", "down for a moment"}}));
  }
  EXPECT_EQ(http().get("/api/users/heard-from", auth()).status, 200);
}

TEST_F(FaultTest, FaultsCanBeSetOverHttp) {
  struct Case {
    const char* name;
    Json fault;
    int status;
    std::string body;
    std::optional<std::string> header;
  };
  // Each case posts a fault as JSON and then POSTs to its path. A string body comes back as plain
  // text, a missing body as an empty one, and an object as compact JSON, with any given headers
  // added.
  const Case cases[] = {
      {"plain text body with header",
       Json{{"path", "/api/ai/process-ai"},
            {"status", 403},
            {"body", "error code: 1020"},
            {"headers", Json{{"cf-ray", "abc"}}}},
       403, "error code: 1020", "abc"},
      {"empty body", Json{{"path", "/api/ai/process-ai"}, {"status", 500}}, 500, "", std::nullopt},
      {"auth error body",
       Json{{"path", "/auth/v1/token"},
            {"status", 429},
            {"body", Json{{"code", 429}, {"error_code", "over_request_rate_limit"}, {"msg", "slow"}}}},
       429, R"({"code":429,"error_code":"over_request_rate_limit","msg":"slow"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(http().post_json("/__dev/faults", c.fault).status, 200);
    // Faults match the path without its query, so the grant_type query on the token request does
    // not stop the fault from applying.
    const std::string target = c.fault["path"] == "/auth/v1/token" ? "/auth/v1/token?grant_type=refresh_token"
                                                                   : c.fault["path"].get<std::string>();
    const auto r = http().post(target, "{}", "application/json", auth());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("cf-ray"), c.header);
  }
  // These must be refused with 400: no path, an unknown action, a count of 0, and a status sent as
  // a string.
  const Json invalid[] = {Json{{"status", 500}}, Json{{"path", "/x"}, {"action", "explode"}},
                          Json{{"path", "/x"}, {"count", 0}}, Json{{"path", "/x"}, {"status", "500"}}};
  for (const auto& f : invalid) {
    SCOPED_TRACE(f.dump());
    EXPECT_EQ(http().post_json("/__dev/faults", f).status, 400);
  }
}

TEST_F(FaultTest, DelayHoldsTheAnswer) {
  Fault fault;
  fault.path = "/healthz";
  fault.action = FaultAction::Delay;
  fault.delay = 30ms;
  service().add_fault(fault);
  const auto start = std::chrono::steady_clock::now();
  const auto r = http().get("/healthz");
  EXPECT_EQ(r.status, 200);
  // The elapsed time is at least the delay, and the answer is still the normal 200.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_F(FaultTest, DelayBeyondTheClientTimeLimitTimesOut) {
  Fault fault;
  fault.path = "/api/users/preferences";
  fault.action = FaultAction::Respond;
  fault.status = 200;
  // Respond also honours delay: the answer is held for 300 ms, past the client's 50 ms limit.
  fault.delay = 300ms;
  service().add_fault(fault);
  auto client = http();
  client.set_timeout(50ms);
  const auto r = client.get("/api/users/preferences", auth());
  // A status of 0 means the client received no answer.
  EXPECT_EQ(r.status, 0);
}

TEST_F(FaultTest, DropClosesTheConnectionWithoutAnAnswer) {
  Fault fault;
  fault.path = "/healthz";
  fault.action = FaultAction::Drop;
  service().add_fault(fault);
  const auto dropped = http().head("/healthz");
  EXPECT_EQ(dropped.status, 0);
  EXPECT_FALSE(dropped.error.empty());
  // The dropped request is logged with -1; the fault's count was 1, so the next HEAD is answered
  // normally.
  EXPECT_EQ(service().requests_to("/healthz").at(0).status, -1);
  EXPECT_EQ(http().head("/healthz").status, 200);
}

TEST_F(FaultTest, CutAnswersAnnounceTheWholeBodyAndBreakOffAfterTheirBytes) {
  Fault fault;
  fault.path = "/healthz";
  fault.action = FaultAction::Cut;
  fault.status = 200;
  fault.body = "0123456789";
  fault.after_bytes = 4;
  service().add_fault(fault);
  // A raw connection shows the head and the partial body that an HTTP client would only report as
  // an error.
  testing::RawConnection raw(service().port());
  ASSERT_TRUE(raw.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", deadline()));
  bool closed = false;
  const auto answer = raw.read_until_closed(deadline(), &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  EXPECT_NE(answer.find("Content-Length: 10\r\n"), std::string::npos) << answer;
  // Content-Length says 10, but only the first after_bytes = 4 bytes of "0123456789" follow the
  // blank line.
  EXPECT_TRUE(answer.ends_with("\r\n\r\n0123")) << answer;
  EXPECT_EQ(http().get("/healthz").status, 200);
}

TEST_F(FaultTest, DropPartWayThroughAStreamedBody) {
  Fault fault;
  fault.path = kTranscribe;
  fault.action = FaultAction::Drop;
  fault.after_bytes = 100;
  service().add_fault(fault);
  ChunkFeed feed({std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'c')});
  // Let the drop happen before more is offered, so the client sees it.
  feed.before(1, [&] {
    // Waits until the service has dropped the request after 100 bytes, so the second chunk meets a
    // closed connection.
    service().wait_for_request([](const RecordedRequest& r) { return r.path == kTranscribe && r.status == -1; },
                               deadline());
  });
  const auto r = stream(feed);
  EXPECT_EQ(r.status, 0);
  const auto log = service().requests_to(kTranscribe);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].complete);
  // Only the 100 bytes before the fault point were read.
  EXPECT_EQ(log[0].body_bytes, 100u);
}

TEST_F(FaultTest, BodyShorterThanTheFaultPointMeetsTheFaultAtItsEnd) {
  struct Case {
    const char* name;
    FaultAction action;
    int client_status;
    int logged_status;
  };
  // A 4-byte body with after_bytes 1000 meets the fault when the body ends. A drop leaves the
  // client without an answer and logs -1, while a 20 ms stall is followed by a normal 200. In both
  // cases the body counts as complete.
  const Case cases[] = {
      {"drop", FaultAction::Drop, 0, -1},
      {"stall", FaultAction::Stall, 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is cleared for each case so that each sees exactly one logged request.
    service().clear_requests();
    Fault fault;
    fault.path = kTranscribe;
    fault.action = c.action;
    fault.after_bytes = 1000;
    fault.stall = 20ms;
    service().add_fault(fault);
    const auto r = http().post(kTranscribeTarget, "abcd", "application/octet-stream", auth());
    EXPECT_EQ(r.status, c.client_status);
    const auto log = service().requests_to(kTranscribe);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].complete);
    EXPECT_EQ(log[0].status, c.logged_status);
  }
}

TEST_F(FaultTest, StallStopsReadingUntilReleased) {
  Fault fault;
  fault.path = kTranscribe;
  fault.action = FaultAction::Stall;
  fault.after_bytes = 4;
  service().add_fault(fault);
  ChunkFeed feed({"abcd", "efgh"});
  std::promise<void> all_sent;
  // A hook at index 2, past both chunks, fires once the feed has given out everything.
  feed.before(2, [&] { all_sent.set_value(); });
  auto upload = std::async(std::launch::async, [&] { return stream(feed); });

  ASSERT_EQ(all_sent.get_future().wait_until(deadline()), std::future_status::ready);
  ASSERT_TRUE(wait_for_bytes(4));
  // While stalled, only the 4 bytes before the fault point are read, the body is incomplete and
  // the request is unanswered (status 0).
  const auto held = service().requests_to(kTranscribe).at(0);
  EXPECT_EQ(held.body, "abcd");
  EXPECT_FALSE(held.complete);
  EXPECT_EQ(held.status, 0);

  // With stall 0, reading resumes only on release; after that all 8 bytes are read and the upload
  // is answered.
  service().release_stalls();
  ASSERT_EQ(upload.wait_until(deadline()), std::future_status::ready);
  const auto r = upload.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ((*r.json())["audioBytes"], 8);
}

TEST_F(FaultTest, TimedStallResumesByItself) {
  Fault fault;
  fault.path = kTranscribe;
  fault.action = FaultAction::Stall;
  // With after_bytes 0, reading pauses at once and resumes after 20 ms without release_stalls().
  fault.stall = 20ms;
  service().add_fault(fault);
  const auto r = http().post(kTranscribeTarget, "abcd", "application/octet-stream", auth());
  EXPECT_EQ(r.status, 200);
}

TEST(DevServiceStop, StopEndsAStalledUpload) {
  auto harness = std::make_unique<testing::DevServiceHarness>();
  const auto token = harness->service().sign_in("s@example.com").access_token;
  Fault fault;
  fault.path = kTranscribe;
  fault.action = FaultAction::Stall;
  fault.after_bytes = 1;
  harness->service().add_fault(fault);
  auto client = harness->http();
  ChunkFeed feed({"a", "b"});
  auto upload = std::async(std::launch::async, [&] {
    return client.post_chunked(
        kTranscribeTarget, [&] { return feed(); }, "application/octet-stream", bearer(token));
  });
  ASSERT_TRUE(
      harness->service().wait_for_request([](const RecordedRequest& r) { return r.body_bytes >= 1; }, deadline()));
  // Destroying the harness here must end the stalled upload, so the upload finishes with an answer
  // other than 200.
  harness.reset();
  ASSERT_EQ(upload.wait_until(deadline()), std::future_status::ready);
  EXPECT_NE(upload.get().status, 200);
}

class BoundedLogTest : public testing::DevServiceTest {
 protected:
  Options dev_service_options() const override {
    Options o;
    // The log is capped at 2 requests, and on_request notes each request's path and final status.
    o.max_logged_requests = 2;
    // on_request runs on the service's own threads, so seen_ is guarded by its own mutex.
    o.on_request = [this](const RecordedRequest& r) {
      std::lock_guard lock(mutex_);
      seen_.push_back(r.path + " " + std::to_string(r.status));
    };
    return o;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> seen_;
};

TEST_F(BoundedLogTest, KeepsTheNewestRequestsAndReportsEachOnce) {
  Fault drop;
  drop.path = "/dropped";
  drop.action = FaultAction::Drop;
  service().add_fault(drop);
  http().get("/healthz");
  http().get("/missing");
  http().get("/dropped");
  http().get("/__dev/requests");  // control requests are neither logged nor reported

  const auto log = service().requests();
  // Of three logged requests the oldest, /healthz, was evicted, yet the callback saw all three
  // once each with their statuses; the control request appears in neither.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/missing");
  EXPECT_EQ(log[1].path, "/dropped");
  EXPECT_EQ(seen(), (std::vector<std::string>{"/healthz 200", "/missing 404", "/dropped -1"}));
}

TEST_F(FaultTest, ResetForgetsEverything) {
  Fault fault;
  fault.path = "/healthz";
  fault.status = 500;
  service().add_fault(fault);
  service().queue_transcript({.text = "queued"});
  // Resetting over HTTP clears the fault, the queued transcript, the request log and the sessions.
  ASSERT_EQ(http().post("/__dev/reset", "", "application/json").status, 200);

  EXPECT_TRUE(service().requests().empty());
  EXPECT_EQ(http().get("/healthz").status, 200);
  EXPECT_EQ(http().get("/api/users/preferences", auth()).status, 401);  // sessions are gone
  // Signing in again creates a new session. The queued transcript is gone, so the default text is
  // answered.
  const auto fresh = service().sign_in("f@example.com");
  const auto r = http().post(kTranscribeTarget, "ab", "application/octet-stream", bearer(fresh.access_token));
  EXPECT_EQ((*r.json())["text"], std::string(kDefaultTranscript));
}

}  // namespace
}  // namespace ov::dev_service
