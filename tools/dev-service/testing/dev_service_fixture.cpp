/*
 * Test-side helpers for the dev and release services. HttpClient opens a new connection with
 * keep-alive off for every call and turns httplib results into plain responses. RawConnection is a
 * non-blocking loopback socket whose sends and reads end at a deadline, for byte-level requests.
 * The harnesses start their service in the constructor and throw when it fails; DevServiceHarness
 * also stops it on destruction. sign_in_with_code goes through the one-time-code flow over HTTP
 * and reads the code from the service itself.
 */
#include "tools/dev-service/testing/dev_service_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "ov-core/unicode.h"
#include "tools/dev-service/codec.h"

namespace ov::dev_service::testing {
namespace {

httplib::Headers to_headers(const HeaderList& list) {
  httplib::Headers headers;
  for (const auto& [k, v] : list) headers.emplace(k, v);
  return headers;
}

// On a transport failure only `error` is filled; status, body and headers keep their defaults.
HttpResponse from_result(const httplib::Result& result) {
  HttpResponse out;
  if (!result) {
    out.error = httplib::to_string(result.error());
    return out;
  }
  out.status = result->status;
  out.body = result->body;
  for (const auto& [k, v] : result->headers) out.headers.emplace_back(k, v);
  return out;
}

}  // namespace

std::optional<Json> HttpResponse::json() const { return ov::core::json::parse(body); }

// Case-insensitive; the first matching header wins when a name repeats.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ov::core::unicode::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(std::uint16_t port) : port_(port) {}

namespace {

httplib::Client make_client(std::uint16_t port, std::chrono::milliseconds timeout) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  // Without keep-alive every request uses its own connection, so no socket state carries from one
  // call to the next.
  client.set_keep_alive(false);
  client.set_tcp_nodelay(true);
  return client;
}

}  // namespace

HttpResponse HttpClient::get(const std::string& target, const HeaderList& headers) const {
  auto client = make_client(port_, timeout_);
  return from_result(client.Get(target, to_headers(headers)));
}

HttpResponse HttpClient::head(const std::string& target, const HeaderList& headers) const {
  auto client = make_client(port_, timeout_);
  return from_result(client.Head(target, to_headers(headers)));
}

HttpResponse HttpClient::del(const std::string& target, const HeaderList& headers) const {
  auto client = make_client(port_, timeout_);
  return from_result(client.Delete(target, to_headers(headers)));
}

HttpResponse HttpClient::post(const std::string& target, const std::string& body, const std::string& content_type,
                              const HeaderList& headers) const {
  auto client = make_client(port_, timeout_);
  return from_result(client.Post(target, to_headers(headers), body, content_type));
}

HttpResponse HttpClient::post_json(const std::string& target, const Json& body, const HeaderList& headers) const {
  return post(target, ov::core::json::compact(body), "application/json", headers);
}

HttpResponse HttpClient::put_json(const std::string& target, const Json& body, const HeaderList& headers) const {
  auto client = make_client(port_, timeout_);
  return from_result(client.Put(target, to_headers(headers), ov::core::json::compact(body), "application/json"));
}

// `next_chunk` is called until it returns nullopt, which ends the body. An empty string writes
// nothing but keeps the stream open. The provider has no length, so httplib sends the body
// chunked.
HttpResponse HttpClient::post_chunked(const std::string& target, std::function<std::optional<std::string>()> next_chunk,
                                      const std::string& content_type, const HeaderList& headers) const {
  auto client = make_client(port_, timeout_);
  return from_result(client.Post(
      target, to_headers(headers),
      [&](std::size_t, httplib::DataSink& sink) {
        const auto chunk = next_chunk();
        if (!chunk) {
          sink.done();
          return true;
        }
        if (!chunk->empty()) return sink.write(chunk->data(), chunk->size());
        return true;
      },
      content_type));
}

namespace {

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so 0.4 ms left becomes a 1 ms poll instead of 0, which would not wait at all; a
  // poll error counts as false.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port) {
  // Non-blocking, so the connect below and later I/O never block; waiting is left to poll with
  // deadlines.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the normal result of a non-blocking connect. Completion is found by the first
  // POLLOUT wait in send(), and a failed connect shows up there as a send error.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets -1, so only one destructor closes the socket.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

bool RawConnection::send(std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd_, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // On EAGAIN the loop polls again under the same deadline rather than spinning.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns whatever arrived before the deadline. `*closed` is true only when recv reports end of
// stream or an error, not when the deadline passes.
std::string RawConnection::read_until_closed(std::chrono::steady_clock::time_point deadline, bool* closed) {
  std::string out;
  if (closed != nullptr) *closed = false;
  while (wait_for(fd_, POLLIN, deadline)) {
    char buf[4096];
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

HeaderList auth_headers(const std::string& anon_key, const std::string& token) {
  // An empty token sends the anon key as the bearer as well.
  return {{"apikey", anon_key}, {"Authorization", "Bearer " + (token.empty() ? anon_key : token)}};
}

HeaderList bearer(const std::string& access_token) { return {{"Authorization", "Bearer " + access_token}}; }

DevServiceHarness::DevServiceHarness(Options options) : service_(std::make_unique<DevService>(std::move(options))) {
  if (auto started = service_->start(); !started) {
    throw std::runtime_error("development service did not start: " + started.error());
  }
}

DevServiceHarness::~DevServiceHarness() { service_->stop(); }

ReleaseServiceHarness::ReleaseServiceHarness(ReleaseOptions options)
    : service_(std::make_unique<ReleaseService>(std::move(options))) {
  if (auto started = service_->start(); !started) {
    throw std::runtime_error("release service did not start: " + started.error());
  }
}

// Returns nullopt when the code request fails, when the service holds no code for the address, or
// when verification fails; otherwise the verify answer's JSON.
std::optional<Json> DevServiceHarness::sign_in_with_code(const std::string& email) const {
  const auto client = http();
  const auto headers = auth_headers(service_->anon_key());
  const auto otp = client.post_json("/auth/v1/otp",
                                    Json{{"email", email},
                                         {"data", Json::object()},
                                         {"create_user", true},
                                         {"gotrue_meta_security", Json{{"captcha_token", nullptr}}},
                                         {"code_challenge", nullptr},
                                         {"code_challenge_method", nullptr}},
                                    headers);
  if (otp.status != 200) return std::nullopt;
  const auto code = service_->latest_otp(email);
  if (!code) return std::nullopt;
  const auto verify = client.post_json("/auth/v1/verify",
                                       Json{{"email", email},
                                            {"token", *code},
                                            {"type", "email"},
                                            {"gotrue_meta_security", Json{{"captcha_token", nullptr}}}},
                                       headers);
  if (verify.status != 200) return std::nullopt;
  return verify.json();
}

void DevServiceTest::SetUp() {
  harness_ = std::make_unique<DevServiceHarness>(dev_service_options());
  http_ = std::make_unique<HttpClient>(harness_->service().port());
}

void DevServiceTest::TearDown() {
  // Torn down in the reverse order of SetUp.
  http_.reset();
  harness_.reset();
}

}  // namespace ov::dev_service::testing
