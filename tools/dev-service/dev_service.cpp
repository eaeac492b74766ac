/*
 * Implements DevService's public operations as thin wrappers over its Impl, along with small
 * helpers the endpoint handlers share: time formatting, word counting, JSON answers and error
 * bodies, and lookups in a recorded request. The control operations written out here take
 * impl_->mutex before touching shared state. wait_for_request sleeps on impl_->changed, and
 * release_stalls notifies it. reset, sign_in, expire_access_tokens, end_sessions and
 * set_preferences are forwarded to Impl without taking a lock here.
 */
#include "tools/dev-service/dev_service.h"

#include <cctype>

#include "ov-core/timestamp.h"
#include "tools/dev-service/state.h"

#ifndef OV_DEV_SERVICE_DEFAULT_PORT
// A build definition may set the port and anonymous key; these values apply only when none is
// given.
#define OV_DEV_SERVICE_DEFAULT_PORT 8787
#endif
#ifndef OV_DEV_SERVICE_DEFAULT_ANON_KEY
#define OV_DEV_SERVICE_DEFAULT_ANON_KEY "dev-service-anon-key"
#endif

namespace ov::dev_service {

std::uint16_t default_port() { return OV_DEV_SERVICE_DEFAULT_PORT; }

// A function-local static is built once, on the first call, so the returned reference stays valid
// for the rest of the program and every default-constructed Options copies the same value.
const std::string& default_anon_key() {
  static const std::string key = OV_DEV_SERVICE_DEFAULT_ANON_KEY;
  return key;
}

std::string rfc3339(std::int64_t unix_seconds) {
  // The argument is whole seconds since the Unix epoch; it is turned into a system_clock time
  // point and handed to the core formatter.
  return ov::core::format_rfc3339_ms(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

// Keeps the first ten characters of the RFC 3339 text, which are the YYYY-MM-DD date part.
std::string utc_date(std::int64_t unix_seconds) { return rfc3339(unix_seconds).substr(0, 10); }

// Counts runs of non-whitespace: a word starts at each non-space that follows whitespace or the
// start of the text. For example, "  a bc\n" gives 2, and an empty or all-space text gives 0.
std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    // The cast to unsigned char is needed because std::isspace is undefined for negative values
    // other than EOF, and bytes above 0x7F are negative where char is signed.
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  // The body is serialised compactly, so a test comparing raw text sees no added whitespace.
  res.set_content(ov::core::json::compact(body), "application/json");
}

// Error bodies of the authentication service: {"code", "error_code", "msg"}.
void auth_error(httplib::Response& res, int status, std::string_view error_code, std::string_view msg) {
  // The numeric status is repeated in the body's code member; a 429, for example, gives
  // {"code":429,"error_code":...,"msg":...}.
  send_json(res, status, Json{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

// Error bodies of the API server: {"error"} (with success false where the
// endpoint's answers carry a success member).
void api_error(httplib::Response& res, int status, std::string_view message, bool with_success) {
  Json body = Json::object();
  if (with_success) body["success"] = false;
  body["error"] = message;
  send_json(res, status, body);
}

// The returned pointer points into `object` and is valid only while that object lives unchanged.
// It is nullptr when `object` is not an object (an array, null or a scalar) or lacks the key.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

// A member that exists but is not a string (a number, null or an object) is reported as absent,
// the same as a missing one.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const auto* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Scans linearly in arrival order and returns the first match, so when a header repeats only its
// first value is seen.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ov::core::unicode::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Unlike header(), names must match exactly, including case; when a name repeats, the first pair
// wins.
std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query_pairs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// Parses the body as recorded so far, which is only a prefix for a request that is still streaming
// or was cut short.
std::optional<Json> RecordedRequest::json_body() const { return ov::core::json::parse(body); }

// ---- DevService ----

DevService::DevService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // The configured TTL is copied into access_ttl, which set_access_token_ttl later changes under
  // the lock; options keeps the original value.
  impl_->access_ttl = impl_->options.access_token_ttl.count();
}

// Stopping here interrupts any delays and stalls and waits for the server before impl_ is
// destroyed.
DevService::~DevService() { stop(); }

// Reports bound_port rather than options.port, because port 0 in Options means any free port.
std::uint16_t DevService::port() const { return impl_->bound_port; }

std::string DevService::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

const std::string& DevService::anon_key() const { return impl_->options.anon_key; }

void DevService::reset() { impl_->reset(); }

void DevService::queue_transcript(QueuedTranscript transcript) {
  std::lock_guard lock(impl_->mutex);
  impl_->transcripts.push_back(std::move(transcript));
}

void DevService::add_fault(Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(std::move(fault));
}

void DevService::release_stalls() {
  std::lock_guard lock(impl_->mutex);
  // The generation is raised under the lock before notify_all, so a waiter woken through changed
  // sees the new value when it checks again.
  ++impl_->release_generation;
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> DevService::requests() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy of the whole log taken under the lock, so the caller can read it while new
  // requests keep arriving.
  return impl_->log;
}

std::vector<RecordedRequest> DevService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    // Compares exactly with r.path, which holds the path without its query.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void DevService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->clear_log();
}

std::optional<RecordedRequest> DevService::wait_for_request(const std::function<bool(const RecordedRequest&)>& pred,
                                                            std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(impl_->mutex);
  std::optional<RecordedRequest> found;
  // wait_until checks the predicate under the lock before sleeping and after each wake-up, so a
  // request that is already logged is found at once. The log is scanned oldest first, so the first
  // match in log order is returned; if the deadline passes with no match, found stays empty.
  impl_->changed.wait_until(lock, deadline, [&] {
    for (const auto& r : impl_->log) {
      if (pred(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The lookup uses the exact email string with no case folding, and only the stored code is
// returned.
std::optional<std::string> DevService::latest_otp(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->otps.find(std::string(email));
  if (it == impl_->otps.end()) return std::nullopt;
  return it->second.code;
}

SignedIn DevService::sign_in(std::string_view email) { return impl_->sign_in(std::string(email)); }

void DevService::expire_access_tokens(std::optional<std::string_view> email) { impl_->expire_access_tokens(email); }

void DevService::end_sessions(std::optional<std::string_view> email) { impl_->end_sessions(email); }

void DevService::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(impl_->mutex);
  // Only an offset is stored, and repeated calls add up: advancing by 30 s twice gives an offset
  // of 60.
  impl_->clock_offset += by.count();
}

void DevService::set_access_token_ttl(std::chrono::seconds ttl) {
  std::lock_guard lock(impl_->mutex);
  // Stored as a count of seconds in the same field that the constructor seeded from options.
  impl_->access_ttl = ttl.count();
}

void DevService::set_preferences(std::string_view email, Json record) {
  impl_->set_preferences(std::string(email), std::move(record));
}

// Empty when the email has no user or the user has no data entry. The record is found through the
// user's id, not through the email.
std::optional<Json> DevService::preferences(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  const auto u = impl_->users.find(std::string(email));
  if (u == impl_->users.end()) return std::nullopt;
  const auto d = impl_->user_data.find(u->second.id);
  if (d == impl_->user_data.end()) return std::nullopt;
  return d->second.preferences;
}

}  // namespace ov::dev_service
