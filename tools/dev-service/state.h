/*
 * Holds the dev service's whole mutable state in one Impl behind one mutex, together with the
 * helpers the route handlers share. Each request is first logged by record_start under a sequence
 * number, and its body, completion and status are then added through that number. The faults and
 * waits section lets a stalled answer end early: wait() wakes on the condition variable when
 * stopping is set or release_generation moves past the value take_fault handed out. Token helpers
 * build session answers and judge bearer tokens against the shifted service clock, and the control
 * operations near the end take the lock themselves.
 */
#pragma once
// The dev service's state and what its routes share: the users, sessions,
// tokens, queued answers, faults and the request log under one lock, the
// answer helpers, and the request handlers, defined by area (transport.cpp,
// auth_routes.cpp, api_routes.cpp, controls.cpp). Internal to the service.

#include <fmt/format.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ov-core/json.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"
#include "ov-core/uuid.h"
#include "tools/dev-service/codec.h"
#include "tools/dev-service/dev_service.h"
#include "tools/dev-service/transport.h"

namespace ov::dev_service {

inline constexpr std::string_view kTarget = "dev_service";
// One hour, in service-clock seconds.
inline constexpr std::int64_t kOtpLifetime = 3600;          // seconds
inline constexpr std::int64_t kTicketLifetimeMs = 600'000;  // ten minutes
inline constexpr double kTypingWordsPerMinute = 40.0;
// A burst of simultaneous clients is queued, not refused.
inline constexpr int kListenBacklog = 1024;

// Pseudo-headers that httplib adds to every request; not sent by the client.
inline const std::set<std::string, std::less<>> kPseudoHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                                                  "LOCAL_PORT"};

std::string rfc3339(std::int64_t unix_seconds);
std::string utc_date(std::int64_t unix_seconds);
std::size_t count_words(std::string_view text);
void send_json(httplib::Response& res, int status, const Json& body);
// Error bodies of the authentication service: {"code", "error_code", "msg"}.
void auth_error(httplib::Response& res, int status, std::string_view error_code, std::string_view msg);
// Error bodies of the API server: {"error"} (with success false where the
// endpoint's answers carry a success member).
void api_error(httplib::Response& res, int status, std::string_view message, bool with_success = true);
const Json* member(const Json& object, std::string_view key);
std::optional<std::string> string_member(const Json& object, std::string_view key);

// Members commented "mutex held" assume the caller already holds `mutex`; the recording, fault,
// wait and control operations take it themselves.
struct DevService::Impl {
  struct User {
    std::string id;
    std::string email;
    std::string created_at;
    std::string updated_at;
  };
  struct Otp {
    std::string code;
    std::int64_t expires_at = 0;
  };
  struct Session {
    std::string user_id;
    bool ended = false;
  };
  struct AccessToken {
    std::string session_id;
    std::int64_t expires_at = 0;
  };
  struct RefreshToken {
    std::string session_id;
    bool used = false;
    std::int64_t used_at = 0;  // service clock, seconds
  };
  struct Ticket {
    std::string user_id;
    std::int64_t expires_at_ms = 0;
  };
  struct UsageEntry {
    std::string date;
    std::int64_t words = 0;
    double seconds = 0;
  };
  struct UserData {
    std::optional<Json> preferences;
    std::optional<Json> heard_from;
    std::optional<Json> platform;
    std::vector<UsageEntry> usage;
  };

  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  // Built from `options`, which is declared just above and so is initialised first.
  HttpServer server{options.head_timeout, options.body_idle_timeout};
  std::thread thread;
  std::uint16_t bound_port = 0;
  bool running = false;

  mutable std::mutex mutex;
  // Also notified by every log change, so a waiter on the log can recheck its condition.
  mutable std::condition_variable changed;  // log updates, releases, stop
  bool stopping = false;
  // Raised to end releasable waits; a wait ends when the value differs from the one it captured,
  // so any increment releases all of them at once.
  std::uint64_t release_generation = 0;
  // Seconds added to the system clock by now() and now_ms(); reset() sets it back to 0.
  std::int64_t clock_offset = 0;
  // Seconds an access token lives; reset() reloads it from options.access_token_ttl.
  std::int64_t access_ttl = 3600;

  // Keyed by e-mail, so a lookup by id goes through user_by_id's linear scan.
  std::map<std::string, User> users;  // by e-mail
  std::map<std::string, Otp> otps;    // by e-mail
  std::map<std::string, Session> sessions;
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, RefreshToken> refresh_tokens;
  std::map<std::string, Ticket> tickets;
  std::map<std::string, UserData> user_data;  // by user id
  std::vector<QueuedTranscript> transcripts;
  std::vector<Fault> faults;
  std::vector<RecordedRequest> log;
  // Kept equal to the summed body sizes in `log`, because trim_log's byte limit relies on it.
  std::size_t logged_bytes = 0;  // bodies in `log`
  // Starts at 1 and only grows, so a sequence number is never reused, even after clear_log().
  std::uint64_t next_seq = 1;

  // ---- clock and lookups (mutex held) ----

  std::int64_t now() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_offset;
  }
  std::int64_t now_ms() const {
    using namespace std::chrono;
    // The offset is kept in seconds, so it is scaled by 1000 to match milliseconds.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + clock_offset * 1000;
  }

  // Linear over all users, because `users` is keyed by e-mail rather than id.
  const User* user_by_id(std::string_view id) const {
    for (const auto& [email, user] : users) {
      if (user.id == id) return &user;
    }
    return nullptr;
  }

  // The first call for an address creates the user with a new UUID and equal created and updated
  // stamps; later calls return that same user unchanged.
  User& ensure_user(const std::string& email) {
    auto it = users.find(email);
    if (it == users.end()) {
      const auto stamp = rfc3339(now());
      it = users.emplace(email, User{ov::core::new_uuid_v4(), email, stamp, stamp}).first;
    }
    return it->second;
  }

  static Json user_json(const User& user, std::int64_t at) {
    return Json{{"id", user.id},
                {"aud", "authenticated"},
                {"role", "authenticated"},
                {"email", user.email},
                {"email_confirmed_at", user.created_at},
                {"phone", ""},
                {"confirmed_at", user.created_at},
                {"last_sign_in_at", rfc3339(at)},
                {"app_metadata", Json{{"provider", "email"}, {"providers", Json::array({"email"})}}},
                {"user_metadata", Json::object()},
                {"created_at", user.created_at},
                {"updated_at", user.updated_at}};
  }

  // Issues a new access and refresh token in `session_id`; the session answer.
  Json issue_tokens(const std::string& session_id, const User& user) {
    // One clock reading serves as iat, as the base of exp and as last_sign_in_at, so all three
    // agree.
    const auto issued = now();
    const auto expires_at = issued + access_ttl;
    const Json claims{{"aud", "authenticated"},      {"exp", expires_at},       {"iat", issued},
                      {"iss", "orvane-dev-service"}, {"sub", user.id},          {"email", user.email},
                      {"role", "authenticated"},     {"session_id", session_id}};
    // The token looks like a three-part JWT, but its last part is random hex rather than a
    // signature; the service only recognises tokens stored in `access_tokens`.
    const auto access = codec::base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                        codec::base64url(ov::core::json::compact(claims)) + "." +
                        codec::base64url(codec::random_hex(32));
    const auto refresh = codec::random_hex(11);
    access_tokens[access] = AccessToken{session_id, expires_at};
    // A refresh token starts unused, and used_at stays 0 until it is used.
    refresh_tokens[refresh] = RefreshToken{session_id, false};
    return Json{{"access_token", access},   {"token_type", "bearer"},   {"expires_in", access_ttl},
                {"expires_at", expires_at}, {"refresh_token", refresh}, {"user", user_json(user, issued)}};
  }

  // Each sign-in gets a new session id, so one user can hold several sessions at the same time.
  Json new_session(const User& user) {
    const auto session_id = ov::core::new_uuid_v4();
    sessions[session_id] = Session{user.id, false};
    return issue_tokens(session_id, user);
  }

  void end_session(const std::string& session_id) {
    auto it = sessions.find(session_id);
    if (it != sessions.end()) it->second.ended = true;
  }

  enum class TokenState { Valid, Unknown, Expired, SessionEnded };

  // The session is checked before the expiry, so an expired token of an ended session reports
  // SessionEnded. Expiry is inclusive: with a TTL of 3600, a token issued at 1000 has expires_at
  // 4600 and counts as Expired when now() is 4600. `session_id` is written only when the result is
  // Valid.
  TokenState check_access(const std::string& token, std::string* session_id) const {
    const auto it = access_tokens.find(token);
    if (it == access_tokens.end()) return TokenState::Unknown;
    const auto s = sessions.find(it->second.session_id);
    if (s == sessions.end() || s->second.ended) return TokenState::SessionEnded;
    if (it->second.expires_at <= now()) return TokenState::Expired;
    if (session_id != nullptr) *session_id = it->second.session_id;
    return TokenState::Valid;
  }

  static std::optional<std::string> bearer(const httplib::Request& req) {
    const auto value = req.get_header_value("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    // The prefix is compared case-insensitively, so "bearer abc" gives "abc". The `<=` refuses
    // "Bearer " with nothing after it.
    if (value.size() <= prefix.size() || !ov::core::unicode::ascii_iequals(value.substr(0, prefix.size()), prefix))
      return std::nullopt;
    return value.substr(prefix.size());
  }

  // ---- recording ----

  std::uint64_t record_start(const httplib::Request& req, const std::string& path, const std::string& query) {
    RecordedRequest r;
    r.method = req.method;
    r.path = path;
    r.query = query;
    r.query_pairs = codec::parse_query(query);
    for (const auto& [k, v] : req.headers) {
      if (!kPseudoHeaders.contains(k)) r.headers.emplace_back(k, v);
    }
    std::lock_guard lock(mutex);
    r.seq = next_seq++;
    log.push_back(std::move(r));
    const auto seq = log.back().seq;
    trim_log();
    changed.notify_all();
    return seq;
  }

  // Drops the oldest answered requests while the log holds too many or too
  // many body bytes (mutex held). Requests still being served stay.
  void trim_log() {
    const auto max_entries = options.max_logged_requests;
    const auto max_bytes = options.max_logged_bytes;
    // Example: with max_entries 3 and entries of status 200, 0, 200, 200, 0, the excess is 2. The
    // first 200 is dropped, the 0 is kept, the second 200 is dropped, and three entries remain. A
    // limit of 0 means no limit.
    std::size_t excess_entries = max_entries > 0 && log.size() > max_entries ? log.size() - max_entries : 0;
    std::size_t excess_bytes = max_bytes > 0 && logged_bytes > max_bytes ? logged_bytes - max_bytes : 0;
    if (excess_entries == 0 && excess_bytes == 0) return;
    std::erase_if(log, [&](const RecordedRequest& r) {
      // Requests still in flight (status 0) are never dropped, so the log can stay above its
      // limits while they last.
      if ((excess_entries == 0 && excess_bytes == 0) || r.status == 0) return false;
      if (excess_entries > 0) --excess_entries;
      // Clamped so it cannot wrap below zero when a dropped body is bigger than what is left of
      // the byte excess.
      excess_bytes -= std::min(excess_bytes, r.body.size());
      logged_bytes -= r.body.size();
      return true;
    });
  }

  void clear_log() {
    log.clear();
    logged_bytes = 0;
  }

  RecordedRequest* find_record(std::uint64_t seq) {
    // Searches from the newest entry, where recent sequence numbers are; returns null when the
    // entry was trimmed or cleared.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->seq == seq) return &*it;
    }
    return nullptr;
  }

  void record_body(std::uint64_t seq, const char* data, std::size_t len) {
    std::lock_guard lock(mutex);
    if (auto* r = find_record(seq)) {
      // Bodies of trimmed requests are not counted, and appending may itself push the log over its
      // byte limit, hence the trim below.
      r->body.append(data, len);
      r->body_bytes += len;
      logged_bytes += len;
      trim_log();
    }
    changed.notify_all();
  }

  void record_complete(std::uint64_t seq) {
    std::lock_guard lock(mutex);
    if (auto* r = find_record(seq)) r->complete = true;
    changed.notify_all();
  }

  void record_status(std::uint64_t seq, int status) {
    std::optional<RecordedRequest> done;
    {
      std::lock_guard lock(mutex);
      if (auto* r = find_record(seq)) {
        r->status = status;
        // The record is copied under the lock and on_request runs after unlocking, so the callback
        // may call back into the service without deadlocking on `mutex`.
        if (options.on_request) done = *r;
      }
      trim_log();
      changed.notify_all();
    }
    if (done) options.on_request(*done);
  }

  std::string body_of(std::uint64_t seq) {
    std::lock_guard lock(mutex);
    const auto* r = find_record(seq);
    // Empty when the request has already left the log.
    return r == nullptr ? std::string{} : r->body;
  }

  // ---- faults and waits ----

  // The matching fault, if any, and the release generation at this moment:
  // a release from now on ends the request's stall even before it begins.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path, std::uint64_t& generation) {
    // Reading the generation under the same lock as the fault lookup means a release that happens
    // after this call is always seen by the later wait.
    std::lock_guard lock(mutex);
    generation = release_generation;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      // Matches on the exact path; a fault without a method matches any method, and one with a
      // method matches it case-insensitively. The first match in insertion order wins.
      if (it->path != path || (it->method && !ov::core::unicode::ascii_iequals(*it->method, method))) continue;
      // Copied before the decrement, so the caller sees the count as it was; a fault with count 1
      // is applied once and then erased.
      Fault fault = *it;
      if (--it->count <= 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  // Waits for `duration` (0: indefinitely) unless stopping or, for a
  // releasable wait, released after `generation`. False when stopping.
  bool wait(std::chrono::milliseconds duration, std::optional<std::uint64_t> generation) {
    std::unique_lock lock(mutex);
    // Without a generation, only stopping ends the wait early.
    const auto done = [&] { return stopping || (generation && release_generation != *generation); };
    // A zero or negative duration waits with no timeout.
    if (duration.count() > 0) {
      changed.wait_for(lock, duration, done);
    } else {
      changed.wait(lock, done);
    }
    // True after a timeout or a release, so the caller goes on to answer.
    return !stopping;
  }

  // ---- request entry point ----

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

  // ---- routing ----

  void route(const httplib::Request& req, const std::string& path, const HeaderList& query, const std::string& body,
             httplib::Response& res);

  static void not_allowed(httplib::Response& res) { api_error(res, 405, "Method not allowed", false); }

  bool check_apikey(const httplib::Request& req, httplib::Response& res) const;

  std::optional<std::string> authorize(const httplib::Request& req, httplib::Response& res);

  // Anything that is not a JSON object, including arrays and invalid text, gives nullopt.
  static std::optional<Json> json_object_body(const std::string& body) {
    auto value = ov::core::json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
  }

  // ---- authentication service ----

  void auth_otp(const std::string& body, httplib::Response& res);

  void auth_verify(const std::string& body, httplib::Response& res);

  void auth_token(const HeaderList& query, const std::string& body, httplib::Response& res);

  void auth_logout(const httplib::Request& req, const HeaderList& query, httplib::Response& res);

  // ---- API server ----

  void api_ticket(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                  httplib::Response& res);

  // What the real service refuses before it looks at the audio; nullopt when
  // the request is well formed.
  static std::optional<std::string> transcribe_request_fault(const httplib::Request& req, const HeaderList& query,
                                                             const std::map<std::string, std::string>& q,
                                                             std::size_t body_bytes) {
    // The parsed map keeps one value per name, so fewer entries than raw pairs means some name was
    // repeated, e.g. "language=en&language=de".
    if (q.size() != query.size()) return "Repeated query parameter";
    const auto has = [&](const char* name) { return q.contains(name); };
    const bool formatted = has("magicFormatter") && q.at("magicFormatter") == "1";
    if (has("language") && q.at("language").empty()) return "language must not be empty";
    if (has("spelling") && q.at("spelling").empty()) return "spelling must not be empty";
    // The two must come together: magicFormatter=0 with a formatterEngine is refused, and so is
    // magicFormatter=1 without one.
    if (formatted != has("formatterEngine")) return "formatterEngine goes with magicFormatter=1";
    if (has("formatterInstructions") && (!has("formatterEngine") || q.at("formatterEngine") != "classic"))
      return "formatterInstructions need formatterEngine=classic";
    // The desktop client names itself; other clients may leave these out.
    if (req.has_header("X-App-Platform") && req.get_header_value("X-App-Platform") != "desktop")
      return "Unknown X-App-Platform";
    if (req.has_header("X-App-Version") && !req.get_header_value("X-App-Version").starts_with("desktop/"))
      return "X-App-Version must be desktop/<version>";
    // Example: a 3-byte body leaves half a sample and is refused.
    if (body_bytes % 2 != 0) return "Audio must be whole 16-bit samples";
    return std::nullopt;
  }

  void api_transcribe(const httplib::Request& req, const std::string& user_id, const HeaderList& query,
                      const std::string& body, httplib::Response& res);

  void answer_transcript(const std::string& user_id, const std::map<std::string, std::string>& q,
                         const QueuedTranscript& t, std::size_t bytes, double seconds, httplib::Response& res);

  void api_process_ai(const httplib::Request&, const std::string&, const HeaderList&, const std::string& body,
                      httplib::Response& res);

  void api_get_preferences(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                           httplib::Response& res);

  void api_put_preferences(const httplib::Request&, const std::string& user_id, const HeaderList&,
                           const std::string& body, httplib::Response& res);

  void api_platform(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string& body,
                    httplib::Response& res);

  void api_get_heard_from(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                          httplib::Response& res);

  void api_put_heard_from(const httplib::Request&, const std::string& user_id, const HeaderList&,
                          const std::string& body, httplib::Response& res);

  void api_usage(const httplib::Request&, const std::string& user_id, const HeaderList& query, const std::string&,
                 httplib::Response& res);

  void api_delete_me(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                     httplib::Response& res);

  // ---- control endpoints ----

  void handle_control(const std::string& method, const std::string& path, const HeaderList& query,
                      const std::string& body, httplib::Response& res);

  // ---- operations shared by the in-process and HTTP control ----

  void reset() {
    // Clears everything a test could have changed, but keeps the server running.
    std::lock_guard lock(mutex);
    users.clear();
    otps.clear();
    sessions.clear();
    access_tokens.clear();
    refresh_tokens.clear();
    tickets.clear();
    user_data.clear();
    transcripts.clear();
    faults.clear();
    clear_log();
    clock_offset = 0;
    access_ttl = options.access_token_ttl.count();
    // Ends any stalled answer, so no request stays blocked across a reset.
    ++release_generation;
    changed.notify_all();
  }

  SignedIn sign_in(const std::string& email) {
    std::lock_guard lock(mutex);
    const auto& user = ensure_user(email);
    auto answer = new_session(user);
    // The fields are read back from the session answer, so they match what the HTTP sign-in would
    // return.
    return SignedIn{answer["access_token"].get<std::string>(),
                    answer["refresh_token"].get<std::string>(),
                    answer["expires_at"].get<std::int64_t>(),
                    user.id,
                    user.email,
                    answer};
  }

  // Whether a session belongs to the given user (by e-mail), or to anyone
  // when no address is given. An unknown address matches nobody.
  std::function<bool(const Session&)> owned_by(std::optional<std::string_view> email) const {
    if (!email) return [](const Session&) { return true; };
    const auto it = users.find(std::string(*email));
    if (it == users.end()) return [](const Session&) { return false; };
    // The user id is captured by value, so the returned function does not depend on `users`
    // afterwards.
    return [id = it->second.id](const Session& s) { return s.user_id == id; };
  }

  void expire_access_tokens(std::optional<std::string_view> email) {
    std::lock_guard lock(mutex);
    const auto matches = owned_by(email);
    // One second in the past, because check_access counts expires_at <= now() as expired.
    const auto past = now() - 1;
    for (auto& [token, at] : access_tokens) {
      const auto s = sessions.find(at.session_id);
      // min keeps a token that already expired earlier at its earlier time. Tokens whose session
      // no longer exists are left alone.
      if (s != sessions.end() && matches(s->second)) at.expires_at = std::min(at.expires_at, past);
    }
  }

  void end_sessions(std::optional<std::string_view> email) {
    std::lock_guard lock(mutex);
    const auto matches = owned_by(email);
    for (auto& [id, s] : sessions) {
      // Sessions are only marked ended, not erased, so their tokens report SessionEnded rather
      // than Unknown.
      if (matches(s)) s.ended = true;
    }
  }

  void set_preferences(const std::string& email, Json record) {
    std::lock_guard lock(mutex);
    // Creates the user when the address is new, so preferences can be set before any sign-in.
    user_data[ensure_user(email).id].preferences = std::move(record);
  }
};

}  // namespace ov::dev_service
