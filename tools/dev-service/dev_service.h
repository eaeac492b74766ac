#pragma once
// A loopback stand-in for the maker's API server and the hosted authentication
// service, for tests and local runs. It listens on 127.0.0.1 only and keeps all
// state in memory. Besides the endpoints the application calls, it offers
// control operations (in-process below, and over HTTP under kControlPrefix) to
// queue transcripts, inject faults, read what it received and reset itself.
//
// Delays and stalls are real time: keep them to tens of milliseconds in tests.
// stop() interrupts every delay and stall at once.
//
// Under load: many workers (streaming uploads each hold one), a listen
// backlog of 1,024, short read limits for request heads and idle bodies, so
// slow or half-sent requests cannot take every worker, bodies above a size
// limit refused with 413 before they are read, and a request log bounded in
// entries and bytes. Tokens and codes come from the system's random source.
//
// Control over HTTP (JSON bodies; answers {"ok":true} unless said otherwise):
//   POST   /__dev/reset
//   GET    /__dev/otp?email=A            -> {"email","code"}, 404 when none
//   POST   /__dev/sign-in {"email"}      -> the /verify answer of a new session
//   POST   /__dev/transcripts {"text","detectedLanguage"?,"originalTranscription"?}
//                             or {"answer": whole 200 answer}
//   POST   /__dev/faults {"path","method"?,"count"?,"action"?: respond|delay|drop|stall|cut,
//                         "status"?,"body"?,"headers"?: {name: value},"delayMs"?,
//                         "afterBytes"?,"stallMs"?}
//   POST   /__dev/release                (ends stalls)
//   GET    /__dev/requests[?path=P]      -> {"requests":[{"seq","method","path","query",
//                                           "queryPairs","headers","bodyBytes","complete",
//                                           "status","body" | "bodyBase64"}]}
//   DELETE /__dev/requests
//   POST   /__dev/sessions/expire {"email"?}   POST /__dev/sessions/end {"email"?}
//   POST   /__dev/clock {"advanceSeconds"}     POST /__dev/config {"accessTokenTtlSeconds"}
//   PUT    /__dev/preferences {"email","preferences"}   GET /__dev/preferences?email=A
//   POST   /__dev/usage {"email","date": "YYYY-MM-DD","words","seconds"}

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-core/json.h"

namespace ov::dev_service {

using Json = ov::core::json::Json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Port and anonymous key that a local build of the application uses by default.
std::uint16_t default_port();
const std::string& default_anon_key();

// Paths under this prefix are the service's own control endpoints.
inline constexpr std::string_view kControlPrefix = "/__dev";

// Answered by transcription when no transcript was queued.
inline constexpr std::string_view kDefaultTranscript = "This is a test transcription from the development service.";

struct RecordedRequest;

struct Options {
  std::uint16_t port = 0;  // 0: any free port
  std::string anon_key = default_anon_key();
  std::chrono::seconds access_token_ttl{3600};
  // Recordings longer than this are refused with HTTP 413.
  std::chrono::seconds max_recording{600};
  // Told about every sign-in code issued (the executable prints them).
  std::function<void(const std::string& email, const std::string& code)> on_otp;
  // Told about every request once it was answered or dropped (not the control
  // endpoints).
  std::function<void(const RecordedRequest& request)> on_request;
  // The request log keeps at most this many requests and this many body
  // bytes; the oldest answered requests go first (0: no limit). Requests still
  // being served stay, their bodies are still needed.
  std::size_t max_logged_requests = 0;
  std::size_t max_logged_bytes = std::size_t{256} << 20;
  // Bodies above this are refused with 413 before they are read (above the
  // longest take a client sends).
  std::size_t max_body_bytes = std::size_t{64} << 20;
  // Requests served at once; more wait for a free worker.
  std::size_t workers = 128;
  // A request head must arrive within this; a body may pause at most this long.
  std::chrono::milliseconds head_timeout{5'000};
  std::chrono::milliseconds body_idle_timeout{30'000};
  // A rotated refresh token still buys a session for this long, so a client
  // that lost the answer may retry; reuse after it ends the session.
  std::chrono::seconds refresh_reuse_interval{10};
};

// What the next transcription answers. With `answer` set, that object is sent
// as the whole 200 answer and the other fields are ignored.
struct QueuedTranscript {
  std::string text;
  std::optional<std::string> detected_language;
  std::optional<std::string> original_transcription;
  std::optional<Json> answer;
};

enum class FaultAction {
  Respond,  // answer `status`, `headers` and `body` after reading the request
  Delay,    // wait `delay`, then handle the request normally
  Drop,     // close the connection without an answer after `after_bytes` of body
  Stall,    // stop reading after `after_bytes` of body for `stall`, then go on
  Cut,      // answer `status`, `headers` and the length of `body`, send only
            // its first `after_bytes` bytes, then close the connection
};

// A fault applies to the next `count` requests whose path (without query)
// equals `path` and, when given, whose method equals `method`. `delay` is also
// honoured by Respond (before answering). A body shorter than `after_bytes` is
// dropped or stalled at its end, before the answer.
struct Fault {
  std::string path;
  std::optional<std::string> method;
  int count = 1;
  FaultAction action = FaultAction::Respond;
  int status = 500;
  // A JSON string is sent as plain text, null as an empty body, anything else
  // as JSON.
  Json body = nullptr;
  HeaderList headers;
  std::chrono::milliseconds delay{0};
  std::size_t after_bytes = 0;
  // 0: until release_stalls(), reset() or stop().
  std::chrono::milliseconds stall{0};
};

// One request as the service received it. Recorded when its head arrives;
// body_bytes grows while the body streams in.
struct RecordedRequest {
  std::uint64_t seq = 0;
  std::string method;
  std::string path;
  std::string query;       // raw query text after "?", as sent
  HeaderList query_pairs;  // decoded, in order
  HeaderList headers;      // names as sent
  std::string body;
  std::size_t body_bytes = 0;
  bool complete = false;  // the whole body arrived
  int status = 0;         // 0 until answered; -1 when the connection was dropped

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_value(std::string_view name) const;
  std::optional<Json> json_body() const;
};

// A session made directly, without the code exchange.
struct SignedIn {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;
  std::string user_id;
  std::string email;
  Json answer;  // exactly what /verify would have answered
};

class DevService {
 public:
  explicit DevService(Options options = {});
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Binds 127.0.0.1:port and serves on a background thread. Requests may be
  // sent as soon as this returns. Started again after stop(), it binds the
  // port it had, with its state kept.
  std::expected<void, std::string> start();
  // Interrupts delays and stalls, closes the listener and waits for the server.
  void stop();
  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  const std::string& anon_key() const;

  // Control operations.
  void reset();
  void queue_transcript(QueuedTranscript transcript);
  void add_fault(Fault fault);
  void release_stalls();
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // Waits until some recorded request satisfies `pred` or `deadline` passes.
  std::optional<RecordedRequest> wait_for_request(const std::function<bool(const RecordedRequest&)>& pred,
                                                  std::chrono::steady_clock::time_point deadline) const;
  std::optional<std::string> latest_otp(std::string_view email) const;
  SignedIn sign_in(std::string_view email);
  // Makes the access tokens issued so far (of one user, or everyone's) expired.
  void expire_access_tokens(std::optional<std::string_view> email = std::nullopt);
  // Ends sessions: their access and refresh tokens are refused from now on.
  void end_sessions(std::optional<std::string_view> email = std::nullopt);
  // Moves the service's clock (token expiry, ticket expiry) forward.
  void advance_clock(std::chrono::seconds by);
  void set_access_token_ttl(std::chrono::seconds ttl);
  // Server-side preference record of a user (created on demand).
  void set_preferences(std::string_view email, Json record);
  std::optional<Json> preferences(std::string_view email) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::dev_service
