// The service under load and under slow or oversized requests: the coming
// streaming tests open many connections at once and hold them open.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <vector>

#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::dev_service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawConnection;

constexpr const char* kTranscribeTarget = "/api/ai/transcribe?magicFormatter=0&sampleRate=16000";

// Requests that stop half-way: a head without its end, and a body that
// announces more than it sends.
std::vector<RawConnection> half_sent(std::uint16_t port, int count) {
  std::vector<RawConnection> out;
  for (int i = 0; i < count; ++i) {
    RawConnection c(port);
    // Even indices send a head with no closing blank line. Odd ones announce 100000 body bytes but
    // send 10, so a count of 40 gives 20 of each.
    const bool head_only = i % 2 == 0;
    const std::string bytes = head_only ? fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", kTranscribeTarget)
                                        : fmt::format(
                                              "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                              "application/octet-stream\r\nContent-Length: 100000\r\n\r\n0123456789",
                                              kTranscribeTarget);
    // EXPECT is used rather than ASSERT, because gtest's ASSERT macros return and only fit
    // functions returning void.
    EXPECT_TRUE(c.send(bytes, Clock::now() + 2s));
    // The connections are handed back, so they stay open for as long as the caller keeps the
    // vector.
    out.push_back(std::move(c));
  }
  return out;
}

class LoadTest : public testing::DevServiceTest {};

TEST_F(LoadTest, HalfSentRequestsLeaveTheHealthProbeAnswering) {
  auto stuck = half_sent(service().port(), 40);
  // A recorded request holding 10 body bytes shows the service is already reading one of the short
  // bodies when the probe starts.
  ASSERT_TRUE(
      service().wait_for_request([](const RecordedRequest& r) { return r.body_bytes == 10; }, Clock::now() + 5s));
  // Under ThreadSanitizer a thread takes up to ~60 ms to start, and the
  // probe's comes after those of the forty held connections: it is allowed
  // up to just before the held heads' own 5 s limit would free a thread.
#if defined(__SANITIZE_THREAD__)
  constexpr auto kProbeLimit = 4500ms;
#else
  constexpr auto kProbeLimit = 1s;
#endif
  auto probe = http();
  // The client timeout and the elapsed-time check share one limit, so a probe queued behind the
  // held connections fails instead of waiting.
  probe.set_timeout(kProbeLimit);
  const auto start = Clock::now();
  EXPECT_EQ(probe.head("/healthz").status, 200);
  EXPECT_LT(Clock::now() - start, kProbeLimit);
}

class ShortLimitsTest : public testing::DevServiceTest {
 protected:
  Options dev_service_options() const override {
    Options o;
    // The read limits are short enough for both connections to close within the 3 s the test
    // waits. The body limit is 1 << 20 = 1048576 bytes.
    o.head_timeout = 200ms;
    o.body_idle_timeout = 300ms;
    o.max_body_bytes = 1 << 20;
    return o;
  }
};

TEST_F(ShortLimitsTest, HalfSentRequestsAreClosedAfterTheirReadLimit) {
  // Index 0 sends an unfinished head; index 1 sends a body that stops after 10 of its 100000
  // bytes.
  auto stuck = half_sent(service().port(), 2);
  for (auto& c : stuck) {
    bool closed = false;
    c.read_until_closed(Clock::now() + 3s, &closed);
    EXPECT_TRUE(closed) << "the connection is still held";
  }
  const auto log = service().requests();
  // Only the connection with a complete head is logged, marked unfinished with status -1.
  ASSERT_EQ(log.size(), 1u) << "the unfinished head never became a request";
  EXPECT_FALSE(log[0].complete);
  EXPECT_EQ(log[0].status, -1);
}

TEST_F(ShortLimitsTest, BodiesAboveTheLimitAreRefusedBeforeTheyAreRead) {
  const auto token = service().sign_in("big@example.com").access_token;
  // Announced too large: answered at once, before any body byte is sent.
  RawConnection announced(service().port());
  // Content-Length is (1 << 20) + 1 = 1048577, one byte over max_body_bytes, and no body follows.
  ASSERT_TRUE(announced.send(fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                         "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                                         kTranscribeTarget, token, (1 << 20) + 1),
                             Clock::now() + 2s));
  const auto answer = announced.read_until_closed(Clock::now() + 3s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer;

  // Chunked: refused once it outgrows the limit.
  const std::string chunk(64 * 1024, 'a');
  // Counts the calls to the chunk source. 1024 chunks of 64 KiB would be 64 MiB, while the limit
  // is passed after 16.
  int sent = 0;
  auto r = http().post_chunked(
      kTranscribeTarget,
      [&]() -> std::optional<std::string> {
        if (++sent > 1024) return std::nullopt;  // 64 MiB at most
        return chunk;
      },
      "application/octet-stream", testing::bearer(token));
  // A status of 0 is accepted too, since the refusal can come while the client is still sending.
  EXPECT_TRUE(r.status == 413 || r.status == 0) << r.status << " " << r.body;
  // Socket buffers take a few MiB more before the client notices.
  EXPECT_LT(sent, 1024) << "the service read on past its limit";

  const auto log = service().requests();
  // The announced request is logged first with no body read; the chunked one was cut off at or
  // below the limit.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 413);
  EXPECT_EQ(log[0].body_bytes, 0u);
  EXPECT_EQ(log[1].status, 413);
  EXPECT_LE(log[1].body_bytes, std::size_t{1} << 20);
}

class BoundedBytesTest : public testing::DevServiceTest {
 protected:
  Options dev_service_options() const override {
    Options o;
    // Three 1000-byte bodies make 3000 bytes, above this 2500, so the oldest body drops out and
    // 2000 bytes remain.
    o.max_logged_bytes = 2500;
    return o;
  }
};

TEST_F(BoundedBytesTest, TheLogDropsTheOldestBodiesOnceItHoldsTooManyBytes) {
  const auto token = service().sign_in("log@example.com").access_token;
  for (char c : {'a', 'b', 'c'}) {
    http().post(kTranscribeTarget, std::string(1000, c), "application/octet-stream", testing::bearer(token));
  }
  const auto log = service().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body, std::string(1000, 'b'));
  EXPECT_EQ(log[1].body, std::string(1000, 'c'));
}

TEST_F(LoadTest, AThousandSimultaneousRequestsAreAllAnswered) {
  constexpr int kCount = 1000;
  // Both ends of every connection live in this process.
  rlimit files{};
  // Each connection uses a descriptor on the client side and another on the service side, so the
  // soft limit is raised toward 3000 but never above the hard limit.
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 3 * kCount) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * kCount);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, rlim_t{3 * kCount}) << "too few descriptors for the burst";

  std::vector<RawConnection> burst;
  for (int i = 0; i < kCount; ++i) burst.emplace_back(service().port());
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto deadline = Clock::now() + 20s;
  std::vector<std::string> answers(kCount);
  std::vector<bool> sent(kCount, false);
  std::vector<bool> done(kCount, false);
  int finished = 0;
  // A single poll loop drives all connections: it waits for writability to send the request, then
  // for readability to collect the answer.
  while (finished < kCount && Clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<int> index;
    for (int i = 0; i < kCount; ++i) {
      // Finished connections and ones that never connected leave the poll set; the latter keep an
      // empty answer and fail the count.
      if (done[i] || !burst[i].connected()) continue;
      fds.push_back(pollfd{burst[i].fd(), static_cast<short>(sent[i] ? POLLIN : POLLOUT), 0});
      index.push_back(i);
    }
    if (fds.empty()) break;
    // The 100 ms timeout brings the loop back to check the 20 s deadline.
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      const int i = index[k];
      if (fds[k].revents == 0) continue;
      bool ended = false;
      if (!sent[i]) {
        // A failed send ends the connection, since it can never get an answer.
        sent[i] = burst[i].send(request, deadline);
        ended = !sent[i];
      } else {
        // The 1 ms deadline takes only what is already readable. Connection: close makes the
        // service close the socket after answering, which sets ended.
        answers[i] += burst[i].read_until_closed(Clock::now() + 1ms, &ended);
      }
      if (ended) {
        done[i] = true;
        ++finished;
      }
    }
  }
  int answered = 0;
  for (const auto& a : answers) answered += a.starts_with("HTTP/1.1 200 ") ? 1 : 0;
  EXPECT_EQ(answered, kCount);
}

}  // namespace
}  // namespace ov::dev_service
