#pragma once
// The one HTTP client of the application, over libcurl. It never follows a
// redirect (a 3xx answer is returned like any other), always verifies TLS
// peers and host names, speaks only http and https, sets a time limit per
// request, and refuses header names or values that could split a request.
// It is safe to use from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::backend {

enum class HttpMethod { Get, Post, Put, Delete, Head };

std::string_view method_name(HttpMethod method);

// Fired once by whoever wants a request abandoned; requests in flight end at
// once with a Cancelled error.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const;
  // Runs `fn` when the token fires (at once when it already has). The
  // callback runs under the token's lock and must be short.
  uint64_t on_cancel(std::function<void()> fn);
  // After this returns the callback is not running and never runs again.
  void remove(uint64_t id);

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::function<void()>> callbacks_;
};

// A request body produced while the request runs, sent with chunked transfer
// coding, so its length need not be known in advance. read() runs on the
// sending thread whenever the connection can take more; Wait pauses the body
// until a producer on another thread calls notify(), so an idle body costs
// no polling.
class BodyStream {
 public:
  struct Read {
    enum class Kind {
      Data,   // `size` bytes were written into the buffer
      Wait,   // nothing yet; ask again after notify()
      End,    // the body is complete
      Abort,  // fail the request; `error` says why
    };
    Kind kind = Kind::Wait;
    size_t size = 0;
    std::string error;
  };

  virtual ~BodyStream() = default;
  // Writes at most out.size() bytes into `out`.
  virtual Read read(std::span<char> out) = 0;
  // Any thread: something new (data, the end, an abort) is ready for read().
  void notify();

 private:
  friend class HttpClient;
  void attach(std::function<void()> waker);
  bool take_pending();

  std::mutex mutex_;
  std::function<void()> waker_;
  bool pending_ = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Answer headers; names in lower case, repeated names kept in order.
using HeaderMap = std::multimap<std::string, std::string>;

struct HttpResponse;

// Takes an answer's body piece by piece as it arrives, with the answer's
// status and headers; an error ends the request (a Body error whose chain
// ends with the text).
using BodySink = std::function<std::expected<void, std::string>(const HttpResponse& head, std::string_view chunk)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order.
  HeaderList headers;
  std::optional<std::string> body;
  // A streamed body instead of `body` (POST or PUT only).
  std::shared_ptr<BodyStream> body_stream;
  // Limit of the whole exchange, from connecting until the answer is read;
  // zero means none.
  std::chrono::milliseconds timeout{0};
  // Ends the exchange as timed out once fewer than `bytes_per_second` bytes
  // a second arrive for `time` in a row, however long it has run; a server
  // that sends a little and then nothing cannot hold the request for ever.
  // Off while either is zero.
  struct LowSpeedLimit {
    uint32_t bytes_per_second = 0;
    std::chrono::seconds time{0};
  };
  LowSpeedLimit low_speed;
  std::shared_ptr<CancelToken> cancel;
  // Receives the body instead of HttpResponse::body, which stays empty.
  BodySink body_sink;
  // Certificates (a PEM file) to trust instead of the system's; peers are
  // verified either way.
  std::string ca_file;
};

struct HttpResponse {
  uint16_t status = 0;
  HeaderMap headers;
  // The body bytes as received.
  std::string body;

  // The first value of header `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8: decoded from the charset that Content-Type names
  // (UTF-8 when none or an unknown one), invalid sequences replaced.
  std::string text() const;
};

struct HttpError {
  enum class Kind {
    Timeout,    // the request's time limit ran out
    Dns,        // a name could not be resolved
    Connect,    // no connection could be established (TLS included)
    Status,     // an answer reported as a failure status
    Body,       // the answer's body could not be read
    Decode,     // the answer could not be decoded
    Request,    // anything else, including a request refused before sending
    Cancelled,  // the request's cancel token fired
  };
  Kind kind = Kind::Request;
  // Descriptions of the failure and its causes, outermost first.
  std::vector<std::string> chain;
  // The answer's status when one arrived before the failure.
  std::optional<uint16_t> status;
};

// Sets up the network libraries for the whole process; idempotent, and
// HttpClient::create calls it. The process calls it first, before any thread
// or other library uses them: their clean-up then never runs at exit, where it
// would free state under a request still in flight on another thread.
// A failure's text, or nothing.
std::optional<std::string> init_network_libraries();

// The short label of a transport failure used in log lines and user texts:
// "timeout", "dns", "tls", "connect", "HTTP {}", "body", "decode" or "request".
std::string http_error_kind(const HttpError& error);

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The client the application shares; never fails once libcurl initialises.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create();

  // One exchange. Every status, 3xx to 5xx included, is an answer.
  std::expected<HttpResponse, HttpError> send(const HttpRequest& request) const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `value` may be sent as a header value (no CR, LF or NUL).
bool is_safe_header_value(std::string_view value);
// True when `name` is a non-empty HTTP token.
bool is_valid_header_name(std::string_view name);

// application/x-www-form-urlencoded: pairs joined by "&", a space as "+",
// bytes other than ALPHA, DIGIT and "*-._" percent-encoded.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace ov::backend
