#pragma once
// The client of the API server: the shared service client object and the one
// way a JSON request reaches the server (session freshness, bearer token,
// device identity, time limit, one retry after HTTP 401).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-backend/auth.h"
#include "ov-backend/config.h"
#include "ov-backend/http.h"
#include "ov-backend/session_store.h"
#include "ov-core/json.h"
#include "ov-core/runtime/pool.h"

namespace ov::backend {

// "dev" when the base URL contains the development server's host name,
// else "local" when it contains "localhost", else "prod" (plain,
// case-sensitive substring tests).
std::string environment_name(std::string_view api_base);
// "orvane.supabase.auth.token.{environment}".
std::string keychain_account_for(std::string_view api_base);

class LiveUpload;
class TicketCache;

class BackendClient {
 public:
  using RetryObserver = std::function<void(bool retrying, uint32_t attempt, uint32_t max_retries)>;

  struct Options {
    BackendConfig config;
    std::string app_version;
    // Absent when the installation has no device identity.
    std::optional<std::string> device_id;
    // The application data directory (home of the fallback sign-in file).
    std::filesystem::path data_dir;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<core::runtime::Runtime> runtime;
    // Shared client; built (redirects off) when not given.
    std::shared_ptr<HttpClient> http;
    core::runtime::Duration refresh_retry_budget = std::chrono::seconds(30);
    // Without a ticket cache, uploads go with the bearer token only.
    bool ticket_cache = true;
  };
  // Fails only when no HTTP client can be built at all.
  static std::expected<std::shared_ptr<BackendClient>, std::string> create(Options options);

  // Without trailing "/".
  const std::string api_base;
  const std::string app_version;
  const std::optional<std::string> device_id;
  const std::shared_ptr<HttpClient> http;
  const std::shared_ptr<AuthClient> auth;
  const std::shared_ptr<core::runtime::Runtime> runtime;
  // Transcription tickets; none when the client was built without a cache.
  const std::shared_ptr<TicketCache> tickets;
  // The current live upload, at most one.
  struct LiveUploadSlot {
    std::mutex mutex;
    std::shared_ptr<LiveUpload> upload;
  };
  LiveUploadSlot live_upload;

  void set_retry_observer(RetryObserver observer);
  // Tells the installed observer, if any.
  void report_retry(bool retrying, uint32_t attempt, uint32_t max_retries) const;

 private:
  BackendClient(Options& options, std::shared_ptr<HttpClient> http, std::shared_ptr<AuthClient> auth);
  mutable std::mutex observer_mutex_;
  RetryObserver retry_observer_;
};

// The API server's endpoints reached through api_request, with their limits.
struct ApiEndpoint {
  HttpMethod method;
  std::string_view path;
  std::chrono::milliseconds timeout;
};
namespace endpoints {
inline constexpr ApiEndpoint kProcessAi{HttpMethod::Post, "/api/ai/process-ai", std::chrono::seconds(15)};
inline constexpr ApiEndpoint kGetPreferences{HttpMethod::Get, "/api/users/preferences", std::chrono::seconds(5)};
inline constexpr ApiEndpoint kPutPreferences{HttpMethod::Put, "/api/users/preferences", std::chrono::seconds(5)};
inline constexpr ApiEndpoint kPlatform{HttpMethod::Post, "/api/users/platform", std::chrono::seconds(5)};
inline constexpr ApiEndpoint kGetHeardFrom{HttpMethod::Get, "/api/users/heard-from", std::chrono::seconds(10)};
inline constexpr ApiEndpoint kPutHeardFrom{HttpMethod::Put, "/api/users/heard-from", std::chrono::seconds(10)};
inline constexpr ApiEndpoint kUsage{HttpMethod::Get, "/api/ai/usage", std::chrono::seconds(10)};
inline constexpr ApiEndpoint kDeleteAccount{HttpMethod::Delete, "/api/users/me", std::chrono::seconds(30)};
}  // namespace endpoints

struct ApiRequest {
  HttpMethod method = HttpMethod::Get;
  // Begins with "/".
  std::string path;
  // Appended form-encoded, in order.
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<core::json::Json> body;
  // Limit of each single exchange.
  std::chrono::milliseconds timeout{0};
  std::shared_ptr<CancelToken> cancel;

  static ApiRequest to(const ApiEndpoint& endpoint) {
    ApiRequest r;
    r.method = endpoint.method;
    r.path = std::string(endpoint.path);
    r.timeout = endpoint.timeout;
    return r;
  }
};

// A failure answer kept whole.
struct HttpFailure {
  uint16_t status = 0;
  HeaderMap headers;
  // Parsed JSON; else the text as a JSON string; "" when empty.
  core::json::Json body;
};

struct ApiError {
  enum class Kind { SessionEnded, Http, Network, Cancelled };
  Kind kind = Kind::Network;
  // SessionEnded and Network: the text.
  std::string text;
  // Http: the answer.
  std::optional<HttpFailure> http;

  static ApiError session_ended(std::string text) { return {Kind::SessionEnded, std::move(text), std::nullopt}; }
  static ApiError network(std::string text) { return {Kind::Network, std::move(text), std::nullopt}; }
  static ApiError http_failure(HttpFailure failure) { return {Kind::Http, {}, std::move(failure)}; }
  static ApiError cancelled() { return {Kind::Cancelled, {}, std::nullopt}; }
};

// An answer's body as api_request gives it: its JSON value; the text itself
// as a JSON string when it is not JSON; "" when it is empty.
core::json::Json api_answer_body(std::string_view text);

inline constexpr std::string_view kUsageFailedText = "Failed to get usage stats";
// The statistics of a usage answer ({"success": true, "data": …}): the data,
// null when there is none; otherwise the failure's text, the answer's
// non-empty "error" or kUsageFailedText.
std::expected<core::json::Json, std::string> read_usage_answer(const core::json::Json& answer);

// The answer body as JSON, or why the request failed. It may wait for a
// session renewal and its retries: call it on the runtime's blocking pool.
std::expected<core::json::Json, ApiError> api_request(BackendClient& client, const ApiRequest& request);
// One exchange, used by api_request.
std::expected<core::json::Json, ApiError> send_api_request_once(BackendClient& client, HttpMethod method,
                                                                const std::string& url,
                                                                std::chrono::milliseconds timeout,
                                                                const std::optional<core::json::Json>& body,
                                                                const std::optional<std::string>& access_token,
                                                                const std::shared_ptr<CancelToken>& cancel);
// The URL of `path` with `query` appended, or the "Invalid backend URL" failure.
std::expected<std::string, ApiError> api_url(std::string_view api_base, std::string_view path,
                                             const std::vector<std::pair<std::string, std::string>>& query);

// SessionEnded and Network: their text; Http: "HTTP {status}"; Cancelled: "canceled".
std::string api_error_text(const ApiError& error);

// POST /api/users/platform with `body` ({platform, app_version}); a failure is
// only logged (E-NET-04). Blocking.
void usage_check_in(BackendClient& client, const core::json::Json& body);

// Whether a 403 came from an edge proxy rather than from the server.
bool is_blocked_by_cdn(const HttpFailure& failure);

}  // namespace ov::backend
