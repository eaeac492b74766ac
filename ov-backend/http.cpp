/*
 * Performs blocking HTTP requests through libcurl, with cancellation, streamed request bodies,
 * body sinks and classified errors. HttpClient::send validates the headers and URL, configures one
 * easy handle and attaches it to a pooled multi handle. It then loops over perform and poll until
 * the transfer ends or its CancelToken fires. on_header, on_body and on_read fill an Exchange or
 * Streaming on send's stack, while CancelToken and BodyStream wake that loop from other threads
 * through curl_multi_wakeup. A curl share handle, locked per data kind, lets requests reuse DNS
 * and TLS session caches; create runs init_network_libraries before building any client.
 */
#include "ov-backend/http.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::backend {

// ------------------------------------------------------------------ helpers

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Head:
      return "HEAD";
  }
  // Reached only for a value outside the listed enumerators, which is sent as GET.
  return "GET";
}

void CancelToken::cancel() {
  std::lock_guard lock(mutex_);
  // A second cancel runs no callbacks.
  if (cancelled_) return;
  cancelled_ = true;
  // Callbacks run while the mutex is held, so a callback must not call this token's methods.
  for (auto& [id, fn] : callbacks_) fn();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

uint64_t CancelToken::on_cancel(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Registering after cancellation runs fn at once and still stores it, so the returned id can be
  // removed like any other.
  if (cancelled_) fn();
  callbacks_.emplace(++next_id_, std::move(fn));
  return next_id_;
}

void CancelToken::remove(uint64_t id) {
  std::lock_guard lock(mutex_);
  callbacks_.erase(id);
}

void BodyStream::notify() {
  std::lock_guard lock(mutex_);
  // The flag stays set until take_pending, so a notify that comes before a waker is attached, or
  // while the transfer is not paused, is not lost.
  pending_ = true;
  if (waker_) waker_();
}

void BodyStream::attach(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

bool BodyStream::take_pending() {
  std::lock_guard lock(mutex_);
  // Reads and clears in one step, so each notify resumes a paused transfer at most once.
  return std::exchange(pending_, false);
}

namespace {

using core::unicode::ascii_lower;

// The front drops only spaces and tabs; the back also drops CR and LF, because libcurl hands
// header lines over with their CRLF.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

using core::unicode::to_valid_utf8;

// For "text/html; q=1; Charset=\"latin1\"" the loop skips q=1, matches the parameter name
// case-insensitively and returns latin1 without the quotes. The value keeps its case.
std::optional<std::string> charset_of(std::string_view content_type) {
  size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = content_type.substr(semi + 1);
    size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(trim_ows(param.substr(0, eq))) == "charset") {
      std::string_view value = trim_ows(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next is measured from rest, which begins at semi + 1; for "a;b;c", semi 1 and next 1 give
    // the next semi at 3.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return std::nullopt;
}

// The first call has no output buffer and only measures the UTF-8 length. ICU then reports
// U_BUFFER_OVERFLOW_ERROR, the expected outcome, while any other failure, such as an unknown
// charset name, gives nullopt.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed =
      ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  // Fills exactly needed bytes; ICU then warns that the output has no terminating NUL, which does
  // not matter for a std::string sized beforehand.
  ucnv_convert("UTF-8", charset.c_str(), out.data(), needed, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

HttpError make_error(HttpError::Kind kind, std::vector<std::string> chain, std::optional<uint16_t> status = {}) {
  HttpError e;
  e.kind = kind;
  e.chain = std::move(chain);
  e.status = status;
  return e;
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
      return true;
    default:
      return false;
  }
}

// The chain starts with libcurl's text for the code, then the error buffer's detail when
// non-empty. Dns and Connect errors carry no status, since no answer was received.
HttpError classify(CURLcode code, const char* detail, long response_code) {
  std::vector<std::string> chain{curl_easy_strerror(code)};
  if (detail && *detail) chain.emplace_back(detail);
  std::optional<uint16_t> status;
  if (response_code > 0) status = static_cast<uint16_t>(response_code);
  using K = HttpError::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(K::Timeout, std::move(chain), status);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make_error(K::Dns, std::move(chain));
    case CURLE_BAD_CONTENT_ENCODING:
      return make_error(K::Decode, std::move(chain), status);
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP2:
      // Once an answer has begun, a failure belongs to reading its body.
      return make_error(status ? K::Body : K::Request, std::move(chain), status);
    default:
      if (is_connect_failure(code)) return make_error(K::Connect, std::move(chain));
      return make_error(K::Request, std::move(chain), status);
  }
}

// Per-request state for on_header and on_body, reached through the header and write user pointers.
// in_final_headers stays false until a status line arrives, so lines before one are ignored. A
// null sink collects the body into response.body. A non-empty sink_error means the sink refused a
// piece.
struct Exchange {
  HttpResponse response;
  bool in_final_headers = false;
  const BodySink* sink = nullptr;
  std::string sink_error;
};

// paused records that on_read returned CURL_READFUNC_PAUSE, so send knows to resume the handle
// later; abort_error keeps the stream's reason for an abort.
struct Streaming {
  BodyStream* stream = nullptr;
  bool paused = false;
  std::string abort_error;
};

size_t on_read(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<Streaming*>(user);
  auto read = st->stream->read(std::span<char>(data, size * n));
  using K = BodyStream::Read::Kind;
  switch (read.kind) {
    case K::Data:
      // Zero bytes would end the body; an empty hand-out only means "not yet".
      if (read.size > 0) return std::min(read.size, size * n);
      [[fallthrough]];
    case K::Wait:
      st->paused = true;
      return CURL_READFUNC_PAUSE;
    case K::End:
      // Zero tells libcurl the body is complete, which ends the chunked upload.
      return 0;
    case K::Abort:
      st->abort_error = read.error;
      return CURL_READFUNC_ABORT;
  }
  return CURL_READFUNC_ABORT;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (!ex->sink) {
    ex->response.body.append(data, size * n);
    return size * n;
  }
  // The sink receives the response so far, with its status and headers, together with each piece.
  if (auto taken = (*ex->sink)(ex->response, std::string_view(data, size * n)); !taken) {
    ex->sink_error = taken.error();
    return 0;  // anything short of the piece ends the transfer
  }
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 100 Continue, say) starts a new header block.
    ex->response.headers.clear();
    ex->in_final_headers = true;
    // Known before the body, for a body sink.
    const size_t blank = line.find(' ');
    uint16_t status = 0;
    // For "HTTP/1.1 204 No Content" the space is at 8 and digits 9 to 11 give 204; a non-digit
    // stops early, and a line with no space leaves status 0.
    for (size_t i = blank + 1; blank != std::string_view::npos && i < line.size() && i < blank + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = static_cast<uint16_t>(status * 10 + (line[i] - '0'));
    }
    ex->response.status = status;
    return line.size();
  }
  size_t colon = line.find(':');
  // Names are lowered and trimmed, and values are trimmed of their CRLF; the blank line that ends
  // the block has no colon and is skipped.
  if (ex->in_final_headers && colon != std::string_view::npos) {
    ex->response.headers.emplace(ascii_lower(trim_ows(line.substr(0, colon))),
                                 std::string(trim_ows(line.substr(colon + 1))));
  }
  return line.size();
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // The lookup is exact, so the name must be given in lower case to match the stored names.
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// A utf-8 or utf8 label, in any case, or an empty one skips conversion. Other charsets go through
// ICU, and when that fails or none is named, the bytes are repaired by to_valid_utf8.
std::string HttpResponse::text() const {
  auto content_type = header("content-type");
  auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (charset) {
    std::string name = ascii_lower(*charset);
    if (name != "utf-8" && name != "utf8" && !name.empty()) {
      if (auto converted = convert_to_utf8(body, *charset)) return *converted;
    }
  }
  return to_valid_utf8(body);
}

std::string http_error_kind(const HttpError& error) {
  using K = HttpError::Kind;
  switch (error.kind) {
    case K::Timeout:
      return "timeout";
    case K::Dns:
      return "dns";
    // Every chain entry is searched case-insensitively for TLS-related words, splitting Connect
    // into tls and connect.
    case K::Connect: {
      for (const auto& text : error.chain) {
        std::string l = ascii_lower(text);
        for (const char* word : {"certificate", "tls", "ssl", "handshake"}) {
          if (l.find(word) != std::string::npos) return "tls";
        }
      }
      return "connect";
    }
    case K::Status:
      if (error.status) return fmt::format("HTTP {}", *error.status);
      return "request";
    case K::Body:
      return "body";
    case K::Decode:
      return "decode";
    case K::Request:
    case K::Cancelled:
      return "request";
  }
  return "request";
}

bool is_safe_header_value(std::string_view value) {
  // CR, LF and NUL would end or split a header line; the explicit length 3 keeps the NUL in the
  // set.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Only letters, digits and the token punctuation allowed in HTTP field names are accepted, and an
// empty name is refused.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (core::is_ascii_alnum(static_cast<char>(c))) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Letters, digits and * - . _ pass through, a space becomes +, and other bytes become %XX in
// upper-case hex; the pair q and "a b&c" becomes q=a+b%26c.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view s) {
    for (unsigned char c : s) {
      if (core::is_ascii_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out.push_back('&');
    encode(out, pairs[i].first);
    out.push_back('=');
    encode(out, pairs[i].second);
  }
  return out;
}

// ------------------------------------------------------------------- client

struct HttpClient::Impl {
  // Null when curl_share_init failed, in which case requests run without shared caches. Each
  // curl_lock_data value has its own mutex, so DNS and TLS session locking do not block each
  // other.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  // Idle multi handles; each keeps its own cache of open connections.
  std::mutex pool_mutex;
  std::vector<CURLM*> idle;

  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    if (share) curl_share_cleanup(share);
  }

  // Reuses an idle multi handle so its open connections serve the next request; with none idle a
  // new one is made, which may be null.
  CURLM* acquire() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  void release(CURLM* m) {
    std::lock_guard lock(pool_mutex);
    // At most 8 handles are kept; one more is freed together with its connections.
    if (idle.size() < 8) {
      idle.push_back(m);
      return;
    }
    curl_multi_cleanup(m);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access kind is ignored: readers lock exclusively as well.
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }
};

std::optional<std::string> init_network_libraries() {
  static std::once_flag once;
  static CURLcode global = CURLE_OK;
  std::call_once(once, [] {
    // The first initialisation decides: without this, the crypto library
    // registers its clean-up to run at exit, which frees its tables while a
    // pool thread may still be in a transfer (an update check at quit).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    global = curl_global_init(CURL_GLOBAL_DEFAULT);
  });
  // The first attempt's result is kept, so a failed global init is reported on every later call
  // and never retried.
  if (global != CURLE_OK) return std::string(curl_easy_strerror(global));
  return std::nullopt;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  if (auto failed = init_network_libraries()) return std::unexpected(std::move(*failed));
  auto impl = std::make_unique<Impl>();
  impl->share = curl_share_init();
  if (impl->share) {
    curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    // The user data points at the Impl itself, which stays put when the unique_ptr moves into the
    // client, so the lock callbacks keep finding share_locks.
    curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request) const {
  using K = HttpError::Kind;
  // Validation comes before any libcurl work, so a bad header or URL costs no handle.
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header_name(name) || !is_safe_header_value(value)) {
      return std::unexpected(make_error(K::Request, {"invalid header name or value"}));
    }
  }
  if (!is_safe_header_value(request.url)) return std::unexpected(make_error(K::Request, {"invalid URL"}));
  // An already cancelled token fails before anything is sent.
  if (request.cancel && request.cancel->cancelled()) return std::unexpected(make_error(K::Cancelled, {"canceled"}));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return std::unexpected(make_error(K::Request, {"could not create a request"}));
  CURL* h = easy.get();

  Exchange ex;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Only http and https are allowed, redirects are not followed, so a 3xx comes back as the
  // response, and the peer and host are verified. NOSIGNAL keeps libcurl from using signals for
  // timeouts on this thread.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  // A timeout of zero means no overall limit.
  if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // The slow-transfer abort is set only when both the rate and the window are positive.
  if (request.low_speed.bytes_per_second > 0 && request.low_speed.time.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.low_speed.bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed.time.count()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  if (request.body_sink) ex.sink = &request.body_sink;
  // A custom CA file replaces the default directory as well, so only its certificates are trusted.
  if (!request.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  switch (request.method) {
    case HttpMethod::Get:
      break;
    case HttpMethod::Head:
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      break;
    case HttpMethod::Put:
    case HttpMethod::Delete:
      // data() is NUL-terminated because method_name returns string literals.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(request.method).data());
      break;
  }
  Streaming streaming;
  if (request.body_stream) {
    if (request.method != HttpMethod::Post && request.method != HttpMethod::Put) {
      return std::unexpected(make_error(K::Request, {"a streamed body needs POST or PUT"}));
    }
    streaming.stream = request.body_stream.get();
    // PUT sends its body through UPLOAD; POST with a read callback and no POSTFIELDS sends the
    // stream as its body.
    if (request.method == HttpMethod::Put) curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &streaming);
  } else if (request.body) {
    // POSTFIELDS alone would turn a GET into a POST, so the method name is forced back; PUT and
    // DELETE keep their custom method.
    if (request.method == HttpMethod::Get) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == HttpMethod::Post) {
    // A POST without a body sends an explicit empty one; otherwise libcurl would take the body
    // from its default read callback.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // libcurl sends "Name;" as a header with no value, while "Name:" would remove the header.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // A large body would otherwise wait for "100 Continue" first.
  headers = curl_slist_append(headers, "Expect:");
  // A streamed body has no length known in advance, so it goes out in chunks.
  if (streaming.stream) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  // libcurl would label every POST or PUT body a form; only the caller names a body's type.
  const bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                                 [](const auto& header) { return ascii_lower(header.first) == "content-type"; });
  if (!typed) headers = curl_slist_append(headers, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURLM* multi = impl_->acquire();
  if (!multi) return std::unexpected(make_error(K::Request, {"could not create a request"}));
  curl_multi_add_handle(multi, h);
  uint64_t cancel_id = 0;
  // The callback only wakes the poll; the loop notices cancelled() and leaves.
  if (request.cancel) cancel_id = request.cancel->on_cancel([multi] { curl_multi_wakeup(multi); });
  if (streaming.stream) request.body_stream->attach([multi] { curl_multi_wakeup(multi); });

  bool cancelled = false;
  CURLcode result = CURLE_OK;
  // When perform leaves nothing running, the completion message for h gives the result. The cancel
  // check comes after that, so a transfer that already finished wins over a late cancel.
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      // A multi-level error is reported as CURLE_FAILED_INIT, which classify turns into a Request
      // error.
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    if (request.cancel && request.cancel->cancelled()) {
      cancelled = true;
      break;
    }
    // Waits at most one second, or until a wakeup from the token or the stream.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    // Resumed here, on the thread that drives the transfer, never from the producer.
    if (streaming.paused && request.body_stream->take_pending()) {
      streaming.paused = false;
      curl_easy_pause(h, CURLPAUSE_CONT);
    }
  }
  // Waker and cancel callback are detached before the multi handle returns to the pool, where it
  // may serve another request.
  if (streaming.stream) request.body_stream->attach(nullptr);
  if (request.cancel) request.cancel->remove(cancel_id);
  curl_multi_remove_handle(multi, h);
  impl_->release(multi);

  // A cancelled transfer is reported as Cancelled whatever part of the answer had arrived.
  if (cancelled) return std::unexpected(make_error(K::Cancelled, {"canceled"}));
  long response_code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response_code);
  if (result != CURLE_OK) {
    auto error = classify(result, error_buffer, response_code);
    // The stream's own reason follows libcurl's generic abort text.
    if (result == CURLE_ABORTED_BY_CALLBACK && !streaming.abort_error.empty()) {
      error.chain.push_back(streaming.abort_error);
    }
    // A sink refusal reaches libcurl as a write error; the kind is set to Body so the sink's
    // reason explains the failure.
    if (!ex.sink_error.empty()) {
      error.kind = K::Body;
      error.chain.push_back(ex.sink_error);
    }
    return std::unexpected(std::move(error));
  }
  // The final status comes from libcurl and replaces the value parsed from the status line.
  ex.response.status = static_cast<uint16_t>(response_code);
  return std::move(ex.response);
}

}  // namespace ov::backend
