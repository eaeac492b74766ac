/*
 * Tests HttpClient against the development service fixture, which logs each request it receives
 * and answers paths with configured faults. Each network test gets a fresh client in SetUp, builds
 * requests with `to`, sends them, and then compares the answer with what the service logged. The
 * tests at the end exercise http_error_kind, HttpResponse::text and form_urlencode without any
 * network.
 */
#include "ov-backend/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <deque>
#include <future>

#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::backend {
namespace {

using dev_service::Fault;
using namespace std::chrono_literals;

class HttpTest : public dev_service::testing::DevServiceTest {
 protected:
  void SetUp() override {
    DevServiceTest::SetUp();
    // value() throws when creation fails, so no test runs with a null client.
    client = HttpClient::create().value();
  }
  HttpRequest to(std::string path, HttpMethod method = HttpMethod::Get) {
    HttpRequest r;
    r.method = method;
    r.url = base_url() + path;
    // A bounded limit makes a hung exchange fail the test instead of blocking it.
    r.timeout = 5s;
    return r;
  }
  std::shared_ptr<HttpClient> client;
};

TEST_F(HttpTest, SendsEachMethodAndReturnsEveryStatusAsAnAnswer) {
  struct Case {
    HttpMethod method;
    const char* name;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {HttpMethod::Get, "GET", std::nullopt},
      {HttpMethod::Head, "HEAD", std::nullopt},
      {HttpMethod::Post, "POST", std::nullopt},
      {HttpMethod::Post, "POST", "{\"a\":1}"},
      {HttpMethod::Put, "PUT", "x"},
      {HttpMethod::Delete, "DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    // Clearing the log each round lets the single-request check below hold for each method
    // separately.
    service().clear_requests();
    service().add_fault(Fault{.path = "/echo", .status = 418, .body = core::json::Json("teapot")});
    auto request = to("/echo", c.method);
    request.body = c.body;
    auto r = client->send(request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 418);
    // A HEAD answer carries no body even though the fault supplies one.
    EXPECT_EQ(r->body, c.method == HttpMethod::Head ? "" : "teapot") << c.name;
    auto seen = service().requests_to("/echo");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.name);
    // A request without a body must reach the server with an empty one.
    EXPECT_EQ(seen[0].body, c.body.value_or("")) << c.name;
    // The client must add no Content-Type, even for POST and PUT.
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt) << c.name << ": only the caller names a body's type";
  }
}

// A body fed by the test: parts are handed out as they come, then the end or
// an abort.
class FedBody final : public BodyStream {
 public:
  void push(std::string part) {
    {
      std::lock_guard lock(mutex_);
      parts_.push_back(std::move(part));
    }
    // The lock is released before notify(), so the producer never holds the body's lock while
    // waking the sender.
    notify();
  }
  void finish(bool abort) {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      abort_ = abort;
    }
    notify();
  }
  // Queued parts drain before End or Abort is reported, so "world" is sent even in the abort
  // round. A part larger than the buffer spans several reads; for example, with a 4-byte buffer,
  // "hello " goes out as "hell" and then "o ". Wait is returned only while nothing is queued and
  // finish() has not run.
  Read read(std::span<char> out) override {
    std::lock_guard lock(mutex_);
    if (!parts_.empty()) {
      std::string& part = parts_.front();
      const size_t n = std::min(out.size(), part.size());
      std::memcpy(out.data(), part.data(), n);
      part.erase(0, n);
      if (part.empty()) parts_.pop_front();
      return {Read::Kind::Data, n, {}};
    }
    if (!finished_) return {Read::Kind::Wait, 0, {}};
    if (abort_) return {Read::Kind::Abort, 0, "stopped by the producer"};
    return {Read::Kind::End, 0, {}};
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> parts_;
  bool finished_ = false;
  bool abort_ = false;
};

TEST_F(HttpTest, StreamedBodyWaitsForItsProducerThenEndsOrAborts) {
  // The body is finished normally in one round and aborted in the other.
  for (bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "abort" : "end");
    service().clear_requests();
    auto body = std::make_shared<FedBody>();
    auto request = to("/stream", HttpMethod::Post);
    request.body_stream = body;
    // The async send lets the test act as the producer; the future is read within the same round,
    // so the captured request outlives the send.
    auto sending = std::async(std::launch::async, [&] { return client->send(request); });
    body->push("hello ");
    // The first part travels while the producer has nothing more.
    auto seen = service().wait_for_request([](const auto& r) { return r.path == "/stream" && r.body_bytes >= 6; },
                                           std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(seen);
    EXPECT_FALSE(seen->complete);
    // Nothing more is pushed until the service has 6 bytes and reports the body incomplete, which
    // shows that the first part left before the body ended.
    body->push("world");
    body->finish(abort);
    ASSERT_EQ(sending.wait_for(5s), std::future_status::ready);
    auto r = sending.get();
    if (abort) {
      ASSERT_FALSE(r);
      // An abort is a Request failure whose chain ends with the producer's own text.
      EXPECT_EQ(r.error().kind, HttpError::Kind::Request);
      EXPECT_EQ(r.error().chain.back(), "stopped by the producer");
      // The test waits until the service logs a status for the path, then checks that the body it
      // kept is incomplete.
      auto log = service().wait_for_request([](const auto& x) { return x.path == "/stream" && x.status != 0; },
                                            std::chrono::steady_clock::now() + 5s);
      ASSERT_TRUE(log);
      EXPECT_FALSE(log->complete) << "an aborted body never arrives whole";
    } else {
      ASSERT_TRUE(r) << http_error_kind(r.error());
      // Even after a complete body, a 404 comes back as an answer rather than an error.
      EXPECT_EQ(r->status, 404);
      auto log = service().requests_to("/stream");
      ASSERT_EQ(log.size(), 1u);
      EXPECT_TRUE(log[0].complete);
      EXPECT_EQ(log[0].body, "hello world");
      // The length is unknown in advance, so the body must go out chunked.
      EXPECT_EQ(log[0].header("Transfer-Encoding"), "chunked");
    }
  }
}

TEST_F(HttpTest, ABodySinkTakesTheBodyInPiecesWithTheHeadAndMayEndIt) {
  // At 300,000 bytes the body arrives in more than one piece, so the sink is expected to be called
  // several times.
  const std::string body(300'000, 'b');
  service().add_fault(Fault{.path = "/big", .count = 2, .status = 200, .body = body});
  std::string taken;
  std::vector<uint16_t> statuses;
  auto request = to("/big");
  request.body_sink = [&](const HttpResponse& head, std::string_view chunk) -> std::expected<void, std::string> {
    statuses.push_back(head.status);
    taken += chunk;
    return {};
  };
  auto r = client->send(request);
  ASSERT_TRUE(r) << http_error_kind(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty()) << "the sink had the body";
  EXPECT_EQ(taken, body);
  EXPECT_GT(statuses.size(), 1u);
  // Every call must carry the answer's status 200.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), std::ptrdiff_t(statuses.size()));

  // A sink that fails on its first piece must end the exchange as a Body error with the sink's
  // text last in the chain.
  request.body_sink = [](const HttpResponse&, std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("enough");
  };
  auto ended = client->send(request);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, HttpError::Kind::Body);
  EXPECT_EQ(ended.error().chain.back(), "enough");
}

TEST_F(HttpTest, DoesNotFollowRedirects) {
  service().add_fault(Fault{.path = "/moved", .status = 302, .headers = {{"Location", base_url() + "/healthz"}}});
  auto r = client->send(to("/moved"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), base_url() + "/healthz");
  // A single logged request shows that the Location was not fetched.
  EXPECT_EQ(service().requests().size(), 1u);
}

TEST_F(HttpTest, RefusesHeadersThatCouldSplitTheRequest) {
  // The values hold CR LF, a bare LF and a NUL; the names hold a space, are empty, or end in a
  // colon.
  const std::pair<std::string, std::string> bad[] = {
      {"X-A", "ok\r\nX-Injected: 1"},
      {"X-A", "line\nbreak"},
      {"X-A", std::string("nul\0byte", 8)},
      {"X A", "v"},
      {"", "v"},
      {"X-A:", "v"},
  };
  for (const auto& header : bad) {
    auto request = to("/healthz");
    request.headers.push_back(header);
    auto r = client->send(request);
    ASSERT_FALSE(r) << header.first;
    EXPECT_EQ(http_error_kind(r.error()), "request");
  }
  // A URL carrying a space and CR LF must be refused as well; the check below covers every refused
  // request above, since none may reach the service.
  auto split_url = to("/healthz HTTP/1.1\r\nX-Injected: 1\r\nX:");
  EXPECT_FALSE(client->send(split_url));
  EXPECT_TRUE(service().requests().empty()) << "nothing was sent";

  auto fine = to("/healthz");
  // A tab is allowed in a value, because only CR, LF and NUL are refused, and it must arrive
  // unchanged.
  fine.headers = {{"X-Tab", "a\tb"}};
  ASSERT_TRUE(client->send(fine));
  auto seen = service().requests_to("/healthz");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("X-Tab"), "a\tb");
}

TEST_F(HttpTest, TransportFailuresGetTheirShortKind) {
  struct Case {
    std::string url;
    const char* kind;
  };
  // Cases: port 1 on loopback should have no listener; an https handshake against the fixture's
  // port fails; the reserved .invalid domain never resolves; and the ftp scheme is refused before
  // sending.
  const Case cases[] = {
      {"http://127.0.0.1:1/", "connect"},
      {"https://127.0.0.1:" + std::to_string(service().port()) + "/healthz", "tls"},
      {"http://nonexistent.invalid/", "dns"},
      {"ftp://127.0.0.1/", "request"},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.timeout = 5s;
    auto r = client->send(request);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(http_error_kind(r.error()), c.kind) << c.url;
  }
}

TEST(HttpErrorKind, LabelsByKindAndTlsWords) {
  using K = HttpError::Kind;
  struct Case {
    HttpError error;
    const char* kind;
  };
  // A Connect error is labelled tls when any chain entry contains certificate, SSL, TLS or
  // handshake in any letter case, the last entry included. The same word under Request kind stays
  // "request". A Status error's label carries the number.
  const Case cases[] = {
      {{K::Timeout, {"Timeout was reached"}, 200}, "timeout"},
      {{K::Dns, {"Couldn't resolve host name"}, {}}, "dns"},
      {{K::Connect, {"Couldn't connect to server", "Connection refused"}, {}}, "connect"},
      {{K::Connect, {"outer", "bad Certificate chain"}, {}}, "tls"},
      {{K::Connect, {"SSL connect error"}, {}}, "tls"},
      {{K::Connect, {"TLS alert"}, {}}, "tls"},
      {{K::Connect, {"handshake failed"}, {}}, "tls"},
      {{K::Status, {}, 502}, "HTTP 502"},
      {{K::Body, {}, 200}, "body"},
      {{K::Decode, {}, 200}, "decode"},
      {{K::Request, {"certificate"}, {}}, "request"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_error_kind(c.error), c.kind) << c.kind;
}

TEST(HttpResponseText, DecodesTheNamedCharset) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  // Cases: with no header, UTF-8 passes through; the Latin-1 byte E9 and the windows-1252 byte 80
  // decode to their UTF-8 forms; a quoted charset is accepted; and an invalid byte becomes U+FFFD
  // (EF BF BD) whether the charset is absent or unknown.
  const Case cases[] = {
      {nullptr, "plain \xc3\xa9", "plain \xc3\xa9"},
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/plain;charset=\"windows-1252\"", "\x80", "\xe2\x82\xac"},
      {"application/json; charset=UTF-8", "\xc3\xa9", "\xc3\xa9"},
      {"text/plain", "bad \xff", "bad \xef\xbf\xbd"},
      {"text/plain; charset=no-such-charset", "bad \xff", "bad \xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    if (c.content_type) r.headers.emplace("content-type", c.content_type);
    r.body = c.body;
    EXPECT_EQ(r.text(), c.text) << (c.content_type ? c.content_type : "none");
  }
}

TEST(FormUrlencode, KeepsOnlyTheUnreservedBytes) {
  EXPECT_EQ(form_urlencode({{"q", "a b&c"}}), "q=a+b%26c");
  // "~" and "!" are percent-encoded, and an empty pair still yields "=".
  EXPECT_EQ(form_urlencode({{"a b", "*-._~!"}, {"", ""}}), "a+b=*-._%7E%21&=");
}

// The output is the same under any process locale (GTK sets it from the
// environment): only ASCII letters, digits and "*-._" go out as they are.
TEST(FormUrlencode, EveryByteIsEncodedTheSameUnderAnyLocale) {
  std::string expected;
  // The expected text uses only ASCII range checks, which no locale changes; for example, byte
  // 0xE9 becomes "%E9".
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      expected.push_back(c);
    } else if (c == ' ') {
      expected.push_back('+');
    } else {
      expected += fmt::format("%{:02X}", b);
    }
  }
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));

  // The previous locale is saved and restored at the end; a locale the machine lacks makes
  // setlocale return null and is skipped.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // The Latin-1 locales, where the fault shows, are used when the machine has one.
  for (const char* name : {"C", "C.UTF-8", "de_DE.ISO-8859-1", "fr_FR.ISO-8859-1", "en_US.ISO-8859-1",
                           "de_DE", "en_US"}) {
    if (!std::setlocale(LC_ALL, name)) continue;
    EXPECT_EQ(form_urlencode({{"k", every_byte}}), "k=" + expected) << name;
    // Latin-1 bytes in the key and UTF-8 bytes in the value are each encoded one byte at a time.
    EXPECT_EQ(form_urlencode({{"\xe9t\xe9", "caf\xc3\xa9"}}), "%E9t%E9=caf%C3%A9") << name;
  }
  std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace ov::backend
