/*
 * Builds the shared backend client and sends every JSON request to the API server. The path is:
 * api_url checks and composes the URL, api_request makes sure the session is fresh, and
 * send_api_request_once performs one exchange with the bearer token, the device id and the time
 * limit. After an HTTP 401, api_request forces a session renewal and sends the request one more
 * time. A second 401, or a renewal that fails, goes through end_session, which signs out only if
 * the rejected token is still the current one. The remaining helpers turn failures into text,
 * recognise 403 answers from an edge proxy and read usage answers.
 */
#include "ov-backend/api.h"

#include <curl/curl.h>

#include <cctype>

#include "ov-backend/transcription.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::backend {
namespace log = core::log;
using core::json::Json;

namespace {
constexpr std::string_view kTarget = "ov_backend::api";
// Before a request the session must stay valid this long.
constexpr uint64_t kRequestMarginSecs = 300;

using core::unicode::ascii_lower;

// Owns a libcurl URL handle and frees it on scope exit. `h` is null when curl_url could not
// allocate one, and api_url checks for that before using it.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() {
    if (h) curl_url_cleanup(h);
  }
};

}  // namespace

std::string environment_name(std::string_view api_base) {
  // An empty development host skips the dev test, since finding an empty string would match any
  // base. The dev test runs before the "localhost" test, so a dev host wins.
  const std::string_view dev_host = development_api_host();
  if (!dev_host.empty() && api_base.find(dev_host) != std::string_view::npos) return "dev";
  if (api_base.find("localhost") != std::string_view::npos) return "local";
  return "prod";
}

std::string keychain_account_for(std::string_view api_base) {
  return fmt::format("orvane.supabase.auth.token.{}", environment_name(api_base));
}

// ------------------------------------------------------------------ client

BackendClient::BackendClient(Options& o, std::shared_ptr<HttpClient> http_client,
                             std::shared_ptr<AuthClient> auth_client)
    : api_base(core::strip_trailing_slashes(o.config.api_base)),
      app_version(std::move(o.app_version)),
      device_id(std::move(o.device_id)),
      http(std::move(http_client)),
      auth(std::move(auth_client)),
      runtime(std::move(o.runtime)),
      tickets(o.ticket_cache
                  ? std::make_shared<TicketCache>(TicketCache::Source{
                        .auth = auth, .http = http, .api_base = api_base, .device_id = device_id, .runtime = runtime})
                  : nullptr) {}

std::expected<std::shared_ptr<BackendClient>, std::string> BackendClient::create(Options options) {
  std::shared_ptr<HttpClient> http_client = options.http;
  if (!http_client) {
    auto built = HttpClient::create();
    if (!built) return std::unexpected(built.error());
    http_client = std::move(*built);
  }
  // The keychain account depends on the environment name, so dev, local and prod sessions are
  // stored under separate accounts.
  auto store = std::make_shared<SessionStore>(options.runtime, options.data_dir, options.secrets);
  auto auth_client = AuthClient::create(AuthClient::Options{
      .auth_url = options.config.auth_url,
      .anon_key = options.config.anon_key,
      .account = keychain_account_for(options.config.api_base),
      .store = std::move(store),
      .http = http_client,
      .runtime = options.runtime,
      .refresh_retry_budget = options.refresh_retry_budget,
  });
  // The constructor is private, so make_shared cannot be used here. The constructor moves
  // app_version, device_id and runtime out of `options`. The ticket cache's source reads members
  // declared before `tickets`, so those members are already initialised when it is built.
  return std::shared_ptr<BackendClient>(new BackendClient(options, std::move(http_client), std::move(auth_client)));
}

void BackendClient::set_retry_observer(RetryObserver observer) {
  std::lock_guard lock(observer_mutex_);
  retry_observer_ = std::move(observer);
}

void BackendClient::report_retry(bool retrying, uint32_t attempt, uint32_t max_retries) const {
  RetryObserver observer;
  {
    std::lock_guard lock(observer_mutex_);
    // The observer is copied under the lock and called after the lock is released. An observer
    // that calls set_retry_observer therefore cannot deadlock, and a slow observer does not block
    // other callers.
    observer = retry_observer_;
  }
  if (observer) observer(retrying, attempt, max_retries);
}

// ----------------------------------------------------------------- requests

std::expected<std::string, ApiError> api_url(std::string_view api_base, std::string_view path,
                                             const std::vector<std::pair<std::string, std::string>>& query) {
  // The base has no trailing "/" and the path begins with "/", so the join has exactly one slash.
  std::string url = std::string(api_base) + std::string(path);
  // Checked by the URL parser, but sent as written: the parser would rewrite
  // percent-escapes in lower case.
  CurlUrl parsed;
  if (!parsed.h) return std::unexpected(ApiError::network("Invalid backend URL: out of memory"));
  const CURLUcode rc = curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return std::unexpected(ApiError::network(fmt::format("Invalid backend URL: {}", curl_url_strerror(rc))));
  }
  if (query.empty()) return url;
  // find returns npos when there is no '#', and std::min turns that into the end of the URL.
  const size_t fragment = std::min(url.find('#'), url.size());
  const size_t question = url.find('?');
  const bool has_query = question < fragment;
  std::string appended = (has_query && question + 1 < fragment ? "&" : has_query ? "" : "?") + form_urlencode(query);
  url.insert(fragment, appended);
  return url;
}

std::expected<Json, ApiError> send_api_request_once(BackendClient& client, HttpMethod method, const std::string& url,
                                                    std::chrono::milliseconds timeout, const std::optional<Json>& body,
                                                    const std::optional<std::string>& access_token,
                                                    const std::shared_ptr<CancelToken>& cancel) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.timeout = timeout;
  request.cancel = cancel;
  // Without a token or device id, the request goes out without those headers.
  if (access_token) request.headers.emplace_back("Authorization", "Bearer " + *access_token);
  if (client.device_id) request.headers.emplace_back("X-Device-Id", *client.device_id);
  if (body) {
    request.body = core::json::compact(*body);
    request.headers.emplace_back("Content-Type", "application/json");
  }
  auto sent = client.http->send(request);
  if (!sent) {
    // Cancellation stays its own kind, so callers can tell it apart from a network failure.
    if (sent.error().kind == HttpError::Kind::Cancelled) return std::unexpected(ApiError::cancelled());
    return std::unexpected(ApiError::network("Network error: " + http_error_kind(sent.error())));
  }
  // The body is parsed before the status is checked, so a failure answer keeps its JSON in
  // HttpFailure.
  Json value = api_answer_body(sent->text());
  if (sent->status >= 200 && sent->status <= 299) return value;
  return std::unexpected(ApiError::http_failure(HttpFailure{sent->status, std::move(sent->headers), std::move(value)}));
}

namespace {

bool is_unauthorized(const std::expected<Json, ApiError>& outcome) {
  return !outcome && outcome.error().kind == ApiError::Kind::Http && outcome.error().http->status == 401;
}

// Ends the session after a 401 that one renewal could not cure, unless the
// rejected token is no longer the current one: a request that was sent for a
// user who has left must not sign out the user who is signed in now.
ApiError end_session(BackendClient& client, const ApiError& rejected, const std::optional<std::string>& sent_token) {
  // The server's non-empty "error" string replaces the default text. Any other body keeps
  // kSessionExpiredText.
  std::string message(kSessionExpiredText);
  const Json& body = rejected.http->body;
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      message = it->get<std::string>();
    }
  }
  // With no token sent, or a token that no longer matches the current one, the error is returned
  // without signing out.
  if (!sent_token || current_access_token(*client.auth) != sent_token) return ApiError::session_ended(message);
  return ApiError::session_ended(sign_out_after_expiry(*client.auth, std::move(message)));
}

}  // namespace

std::expected<Json, ApiError> api_request(BackendClient& client, const ApiRequest& request) {
  auto url = api_url(client.api_base, request.path, request.query);
  if (!url) return std::unexpected(std::move(url.error()));

  // Only an Expired refresh stops the request here. Any other refresh failure still sends it, with
  // whatever token is current.
  auto fresh = fresh_session(*client.auth, kRequestMarginSecs);
  if (!fresh && fresh.error().kind == RefreshError::Kind::Expired) {
    return std::unexpected(ApiError::session_ended(fresh.error().text));
  }
  const auto first_token = current_access_token(*client.auth);
  auto first =
      send_api_request_once(client, request.method, *url, request.timeout, request.body, first_token, request.cancel);
  // Successes and every failure other than a 401 (network, cancelled, other statuses) are returned
  // unchanged.
  if (!is_unauthorized(first)) return first;

  // This forced renewal is the only retry, so a request goes out at most twice.
  auto renewed = fresh_session(*client.auth, kForcedRefresh);
  if (!renewed) {
    if (renewed.error().kind == RefreshError::Kind::Expired) {
      return std::unexpected(ApiError::session_ended(renewed.error().text));
    }
    log::warn(kTarget, "Request rejected (HTTP 401) and session refresh failed; not retried [E-AUTH-16]");
    return std::unexpected(end_session(client, first.error(), first_token));
  }
  // The token is read again, because the renewal may have replaced it. end_session needs this
  // token to compare against later.
  const auto second_token = current_access_token(*client.auth);
  auto second =
      send_api_request_once(client, request.method, *url, request.timeout, request.body, second_token, request.cancel);
  if (is_unauthorized(second)) return std::unexpected(end_session(client, second.error(), second_token));
  return second;
}

std::string api_error_text(const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::SessionEnded:
    case ApiError::Kind::Network:
      return error.text;
    case ApiError::Kind::Http:
      return fmt::format("HTTP {}", error.http ? error.http->status : 0);
    case ApiError::Kind::Cancelled:
      return "canceled";
  }
  // This is reached only for a kind value outside the enumerators.
  return error.text;
}

bool is_blocked_by_cdn(const HttpFailure& failure) {
  // Only a 403 qualifies. The tests below run in order: any header whose name starts with "cf-",
  // then a printable "server" header naming cloudflare, then the body.
  if (failure.status != 403) return false;
  for (const auto& [name, value] : failure.headers) {
    if (ascii_lower(name).starts_with("cf-")) return true;
  }
  if (auto it = failure.headers.find("server"); it != failure.headers.end()) {
    const std::string& value = it->second;
    // Printable here means a tab or ASCII 0x20 to 0x7E. Any other byte makes the server header
    // count for nothing.
    const bool printable = std::all_of(value.begin(), value.end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return u == '\t' || (u >= 0x20 && u < 0x7F);
    });
    if (printable && ascii_lower(value).find("cloudflare") != std::string::npos) return true;
  }
  const Json& body = failure.body;
  if (body.is_null()) return false;
  if (body.is_string()) {
    const std::string text = ascii_lower(body.get_ref<const std::string&>());
    // A text body such as "error code: 1020" matches. A JSON body is searched in compact form,
    // where the same code appears as "code":1020.
    return text.find("cloudflare") != std::string::npos || text.find("error code: 1020") != std::string::npos;
  }
  const std::string text = ascii_lower(core::json::compact(body));
  return text.find("cloudflare") != std::string::npos || text.find("\"code\":1020") != std::string::npos;
}

Json api_answer_body(std::string_view text) {
  if (text.empty()) return Json("");
  if (auto parsed = core::json::parse(text)) return std::move(*parsed);
  return Json(std::string(text));
}

std::expected<Json, std::string> read_usage_answer(const Json& answer) {
  // An absent or non-boolean "success" fails just like false.
  if (core::json::bool_member(answer, "success") != true) {
    const std::string* error = core::json::string_member(answer, "error");
    return std::unexpected(error && !error->empty() ? *error : std::string(kUsageFailedText));
  }
  const Json* data = core::json::member(answer, "data");
  return data ? *data : Json();
}

void usage_check_in(BackendClient& client, const Json& body) {
  auto request = ApiRequest::to(endpoints::kPlatform);
  request.body = body;
  auto answer = api_request(client, request);
  if (answer) return;
  const auto& error = answer.error();
  // An ended session is logged as "signed out", not with its text. A failed check-in is never
  // returned to the caller.
  const std::string reason = error.kind == ApiError::Kind::SessionEnded ? "signed out" : api_error_text(error);
  log::warn(kTarget, "Usage check-in failed ({}) [E-NET-04]", reason);
}

}  // namespace ov::backend
