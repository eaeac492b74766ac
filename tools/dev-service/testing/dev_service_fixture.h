#pragma once
// Test support: a development service started in-process on a free loopback
// port and stopped again, and a tiny blocking HTTP client for tests.
//
//   class MyTest : public ov::dev_service::testing::DevServiceTest {};
//   TEST_F(MyTest, Works) {
//     service().queue_transcript({.text = "hello"});
//     auto r = http().post_json("/api/ai/transcribe/ticket", {}, bearer(token));
//   }
//
// Tests that need their own fixture base can hold a DevServiceHarness instead.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/dev-service/dev_service.h"
#include "tools/dev-service/releases.h"

namespace ov::dev_service::testing {

struct HttpResponse {
  int status = 0;  // 0 when no answer arrived
  std::string body;
  HeaderList headers;
  std::string error;  // transport failure text when status is 0

  std::optional<Json> json() const;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// One request per call, each on a fresh connection; every call has a time
// limit (default 5 s) so a test can never hang on the service.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);

  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  HttpResponse get(const std::string& target, const HeaderList& headers = {}) const;
  HttpResponse head(const std::string& target, const HeaderList& headers = {}) const;
  HttpResponse del(const std::string& target, const HeaderList& headers = {}) const;
  HttpResponse post(const std::string& target, const std::string& body, const std::string& content_type,
                    const HeaderList& headers = {}) const;
  HttpResponse post_json(const std::string& target, const Json& body, const HeaderList& headers = {}) const;
  HttpResponse put_json(const std::string& target, const Json& body, const HeaderList& headers = {}) const;
  // Sends a body with chunked transfer encoding; `next_chunk` is called each
  // time the connection can take more and ends the body by returning nullopt;
  // an empty chunk sends nothing.
  HttpResponse post_chunked(const std::string& target, std::function<std::optional<std::string>()> next_chunk,
                            const std::string& content_type, const HeaderList& headers = {}) const;

 private:
  std::uint16_t port_;
  std::chrono::milliseconds timeout_{5000};
};

// A bare loopback connection for what the HTTP client cannot do: half-sent
// requests, thousands at once, a body refused while it is being sent.
class RawConnection {
 public:
  // Connects without waiting; `connected()` is false when that failed at once.
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends all of `bytes`, waiting at most until `deadline`; false when the
  // connection refused them.
  bool send(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  // Reads what arrives until the service closes the connection or `deadline`;
  // `closed` tells which.
  std::string read_until_closed(std::chrono::steady_clock::time_point deadline, bool* closed = nullptr);

 private:
  int fd_ = -1;
};

// Headers of a request to the authentication service: apikey and a bearer
// (the anonymous key unless an access token is given).
HeaderList auth_headers(const std::string& anon_key, const std::string& token = {});
// Authorization header of a request to the API server.
HeaderList bearer(const std::string& access_token);

// Starts a service on a free port in its constructor (throws when it cannot)
// and stops it in its destructor.
class DevServiceHarness {
 public:
  explicit DevServiceHarness(Options options = {});
  ~DevServiceHarness();

  DevService& service() { return *service_; }
  HttpClient http() const { return HttpClient(service_->port()); }
  std::string base_url() const { return service_->base_url(); }

  // The whole code sign-in over HTTP: /otp, the code from the service, /verify.
  // Returns the /verify answer (status 200) or nullopt.
  std::optional<Json> sign_in_with_code(const std::string& email) const;

 private:
  std::unique_ptr<DevService> service_;
};

// Starts a release service on a free port in its constructor (throws when it
// cannot) and stops it in its destructor.
class ReleaseServiceHarness {
 public:
  explicit ReleaseServiceHarness(ReleaseOptions options = {});
  ReleaseService& service() { return *service_; }

 private:
  std::unique_ptr<ReleaseService> service_;
};

class DevServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Override to start the service with other options.
  virtual Options dev_service_options() const { return {}; }

  DevService& service() { return harness_->service(); }
  DevServiceHarness& harness() { return *harness_; }
  HttpClient& http() { return *http_; }
  std::string base_url() const { return harness_->base_url(); }

 private:
  std::unique_ptr<DevServiceHarness> harness_;
  std::unique_ptr<HttpClient> http_;
};

}  // namespace ov::dev_service::testing
