#include "tools/dev-service/dev_service.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ov-core/log.h"
#include "ov-core/runtime/pool.h"
#include "ov-core/text.h"
#include "ov-core/timestamp.h"
#include "ov-core/unicode.h"
#include "ov-core/uuid.h"
#include "tools/dev-service/codec.h"
#include "tools/dev-service/listen.h"

#ifndef OV_DEV_SERVICE_DEFAULT_PORT
#define OV_DEV_SERVICE_DEFAULT_PORT 8787
#endif
#ifndef OV_DEV_SERVICE_DEFAULT_ANON_KEY
#define OV_DEV_SERVICE_DEFAULT_ANON_KEY "dev-service-anon-key"
#endif

namespace ov::dev_service {

std::uint16_t default_port() { return OV_DEV_SERVICE_DEFAULT_PORT; }

const std::string& default_anon_key() {
  static const std::string key = OV_DEV_SERVICE_DEFAULT_ANON_KEY;
  return key;
}

namespace {

constexpr std::string_view kTarget = "dev_service";
constexpr std::int64_t kOtpLifetime = 3600;          // seconds
constexpr std::int64_t kTicketLifetimeMs = 600'000;  // ten minutes
constexpr double kTypingWordsPerMinute = 40.0;
// A burst of simultaneous clients is queued, not refused.
constexpr int kListenBacklog = 1024;

// Pseudo-headers that httplib adds to every request; not sent by the client.
const std::set<std::string, std::less<>> kPseudoHeaders = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

std::string rfc3339(std::int64_t unix_seconds) {
  return ov::core::format_rfc3339_ms(std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)));
}

std::string utc_date(std::int64_t unix_seconds) { return rfc3339(unix_seconds).substr(0, 10); }

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (const char c : text) {
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(ov::core::json::compact(body), "application/json");
}

// Error bodies of the authentication service: {"code", "error_code", "msg"}.
void auth_error(httplib::Response& res, int status, std::string_view error_code, std::string_view msg) {
  send_json(res, status, Json{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

// Error bodies of the API server: {"error"} (with success false where the
// endpoint's answers carry a success member).
void api_error(httplib::Response& res, int status, std::string_view message, bool with_success = true) {
  Json body = Json::object();
  if (with_success) body["success"] = false;
  body["error"] = message;
  send_json(res, status, body);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const auto* m = member(object, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// One accepted connection, known to the thread that serves it.
struct Connection {
  socket_t sock = INVALID_SOCKET;
  // The request head must have arrived by then.
  std::chrono::steady_clock::time_point head_deadline;
  bool in_body = false;
};

thread_local Connection* current_connection = nullptr;

// The socket side of one connection for the library's request processing:
// the head must arrive within its limit, a body may pause only so long.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, std::chrono::milliseconds body_idle, std::chrono::milliseconds write)
      : connection_(connection), body_idle_(body_idle), write_(write) {}

  bool is_readable() const override {
    auto limit = body_idle_;
    if (!connection_.in_body) {
      const auto left = connection_.head_deadline - std::chrono::steady_clock::now();
      limit = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    return wait_for(POLLIN, limit);
  }
  bool is_writable() const override { return wait_for(POLLOUT, write_); }

  ssize_t read(char* ptr, size_t size) override {
    // The library reads a head byte by byte: serve those from a buffer.
    if (begin_ < end_) {
      const auto n = std::min(size, end_ - begin_);
      std::memcpy(ptr, buffer_.data() + begin_, n);
      begin_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size >= buffer_.size()) return receive(ptr, size);
    const auto n = receive(buffer_.data(), buffer_.size());
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return read(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(connection_.sock, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(&getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(&getsockname, ip, port); }
  socket_t socket() const override { return connection_.sock; }

 private:
  bool wait_for(short events, std::chrono::milliseconds limit) const {
    pollfd p{connection_.sock, events, 0};
    int n = 0;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(limit.count(), INT32_MAX)));
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }
  ssize_t receive(char* ptr, std::size_t size) const {
    ssize_t n = 0;
    do {
      n = ::recv(connection_.sock, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void address_of(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in address{};
    socklen_t len = sizeof address;
    if (get(connection_.sock, reinterpret_cast<sockaddr*>(&address), &len) != 0 || address.sin_family != AF_INET)
      return;
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size()) != nullptr) ip = text.data();
    port = ntohs(address.sin_port);
  }

  Connection& connection_;
  std::chrono::milliseconds body_idle_;
  std::chrono::milliseconds write_;
  std::array<char, 4096> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The library's queue of accepted connections on an elastic pool: threads
// start while connections wait, up to the limit, and end when idle.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(std::size_t workers)
      : pool_(std::make_unique<ov::core::runtime::ThreadPool>("ov-dev-service", 0, workers)) {}
  void enqueue(std::function<void()> fn) override { pool_->post(std::move(fn)); }
  // Serves what was accepted, then joins.
  void shutdown() override { pool_.reset(); }

 private:
  std::unique_ptr<ov::core::runtime::ThreadPool> pool_;
};

// The library's server, serving each connection through ConnectionStream and
// keeping every open connection known, so that a fault can drop the one that
// carries its request and stop() can end them all.
class HttpServer final : public httplib::Server {
 public:
  HttpServer(std::chrono::milliseconds head, std::chrono::milliseconds body_idle)
      : head_(head), body_idle_(body_idle) {}

  // The library listens with a backlog of a handful; a burst needs more.
  bool widen_backlog(int backlog) { return ::listen(svr_sock_, backlog) == 0; }

  // The client of the calling handler's request sees its connection close
  // without an answer.
  static void drop_current() {
    if (current_connection != nullptr) ::shutdown(current_connection->sock, SHUT_RDWR);
  }

  // Ends every open connection (and any accepted from now on) at once.
  void drop_all() {
    std::lock_guard lock(mutex_);
    dropping_ = true;
    for (const auto* c : open_) ::shutdown(c->sock, SHUT_RDWR);
  }
  void accept_again() {
    std::lock_guard lock(mutex_);
    dropping_ = false;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection connection{sock, std::chrono::steady_clock::now() + head_, false};
    {
      std::lock_guard lock(mutex_);
      open_.insert(&connection);
      if (dropping_) ::shutdown(sock, SHUT_RDWR);
    }
    current_connection = &connection;
    ConnectionStream stream(connection, body_idle_, kWriteTimeout);
    bool closed = false;
    const bool ok = process_request(stream, /*close_connection=*/true, closed,
                                    [&connection](httplib::Request&) { connection.in_body = true; });
    current_connection = nullptr;
    {
      // Closed under the lock: drop_all() never meets a reused descriptor.
      std::lock_guard lock(mutex_);
      open_.erase(&connection);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return ok;
  }

  static constexpr std::chrono::milliseconds kWriteTimeout{5'000};
  const std::chrono::milliseconds head_;
  const std::chrono::milliseconds body_idle_;
  std::mutex mutex_;
  std::set<Connection*> open_;
  bool dropping_ = false;
};

// A request without Content-Length and without chunked transfer coding has no
// body (HTTP/1.1 message framing); httplib would otherwise wait for the client
// to close the connection.
bool has_body(const httplib::Request& req) {
  if (req.has_header("Content-Length")) return true;
  return ov::core::unicode::ascii_lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// The announced body length; 0 when none or unreadable (the library then
// reads no body either).
std::uint64_t declared_length(const httplib::Request& req) {
  const auto text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec == std::errc{} && end == text.data() + text.size() ? length : 0;
}

FaultAction parse_action(std::string_view text, bool& ok) {
  ok = true;
  if (text == "respond") return FaultAction::Respond;
  if (text == "delay") return FaultAction::Delay;
  if (text == "drop") return FaultAction::Drop;
  if (text == "stall") return FaultAction::Stall;
  if (text == "cut") return FaultAction::Cut;
  ok = false;
  return FaultAction::Respond;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ov::core::unicode::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::query_value(std::string_view name) const {
  for (const auto& [k, v] : query_pairs) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<Json> RecordedRequest::json_body() const { return ov::core::json::parse(body); }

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
  HttpServer server{options.head_timeout, options.body_idle_timeout};
  std::thread thread;
  std::uint16_t bound_port = 0;
  bool running = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // log updates, releases, stop
  bool stopping = false;
  std::uint64_t release_generation = 0;
  std::int64_t clock_offset = 0;
  std::int64_t access_ttl = 3600;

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
  std::size_t logged_bytes = 0;  // bodies in `log`
  std::uint64_t next_seq = 1;

  // ---- clock and lookups (mutex held) ----

  std::int64_t now() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_offset;
  }
  std::int64_t now_ms() const {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + clock_offset * 1000;
  }

  const User* user_by_id(std::string_view id) const {
    for (const auto& [email, user] : users) {
      if (user.id == id) return &user;
    }
    return nullptr;
  }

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
    const auto issued = now();
    const auto expires_at = issued + access_ttl;
    const Json claims{{"aud", "authenticated"},      {"exp", expires_at},       {"iat", issued},
                      {"iss", "orvane-dev-service"}, {"sub", user.id},          {"email", user.email},
                      {"role", "authenticated"},     {"session_id", session_id}};
    const auto access = codec::base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
                        codec::base64url(ov::core::json::compact(claims)) + "." +
                        codec::base64url(codec::random_hex(32));
    const auto refresh = codec::random_hex(11);
    access_tokens[access] = AccessToken{session_id, expires_at};
    refresh_tokens[refresh] = RefreshToken{session_id, false};
    return Json{{"access_token", access},   {"token_type", "bearer"},   {"expires_in", access_ttl},
                {"expires_at", expires_at}, {"refresh_token", refresh}, {"user", user_json(user, issued)}};
  }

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
    if (value.size() <= prefix.size() || !ov::core::unicode::ascii_iequals(value.substr(0, prefix.size()), prefix)) return std::nullopt;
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
    std::size_t excess_entries = max_entries > 0 && log.size() > max_entries ? log.size() - max_entries : 0;
    std::size_t excess_bytes = max_bytes > 0 && logged_bytes > max_bytes ? logged_bytes - max_bytes : 0;
    if (excess_entries == 0 && excess_bytes == 0) return;
    std::erase_if(log, [&](const RecordedRequest& r) {
      if ((excess_entries == 0 && excess_bytes == 0) || r.status == 0) return false;
      if (excess_entries > 0) --excess_entries;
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
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->seq == seq) return &*it;
    }
    return nullptr;
  }

  void record_body(std::uint64_t seq, const char* data, std::size_t len) {
    std::lock_guard lock(mutex);
    if (auto* r = find_record(seq)) {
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
    return r == nullptr ? std::string{} : r->body;
  }

  // ---- faults and waits ----

  // The matching fault, if any, and the release generation at this moment:
  // a release from now on ends the request's stall even before it begins.
  std::optional<Fault> take_fault(const std::string& method, const std::string& path, std::uint64_t& generation) {
    std::lock_guard lock(mutex);
    generation = release_generation;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->path != path || (it->method && !ov::core::unicode::ascii_iequals(*it->method, method))) continue;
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
    const auto done = [&] { return stopping || (generation && release_generation != *generation); };
    if (duration.count() > 0) {
      changed.wait_for(lock, duration, done);
    } else {
      changed.wait(lock, done);
    }
    return !stopping;
  }

  // ---- request entry point ----

  void handle(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    const auto q = req.target.find('?');
    const std::string path = req.target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string{} : req.target.substr(q + 1);

    if (path == kControlPrefix || path.starts_with(std::string(kControlPrefix) + "/")) {
      std::string body;
      bool too_large = reader != nullptr && has_body(req) && declared_length(req) > options.max_body_bytes;
      if (!too_large && reader != nullptr && has_body(req)) {
        (*reader)([&](const char* data, std::size_t len) {
          too_large = len > options.max_body_bytes - body.size();
          if (!too_large) body.append(data, len);
          return !too_large;
        });
      }
      if (too_large) return api_error(res, 413, "Request body too large", false);
      handle_control(req.method, path, codec::parse_query(query), body, res);
      return;
    }

    // The fault (and the release generation its stall waits past) is taken
    // before the request becomes visible, so a test that sees the request and
    // then releases stalls always releases this one.
    std::uint64_t generation = 0;
    const auto fault = take_fault(req.method, path, generation);
    const auto seq = record_start(req, path, query);

    if (fault && fault->action == FaultAction::Drop && fault->after_bytes == 0) {
      // Recorded first: the client may look at the log as soon as it sees the drop.
      record_status(seq, -1);
      HttpServer::drop_current();
      return;
    }
    const auto stopped = [&] {
      record_status(seq, -1);
      HttpServer::drop_current();
    };
    // Refused before a byte of it is read: the body would be held whole.
    const auto too_large = [&] {
      api_error(res, 413, "Request body too large", false);
      record_status(seq, 413);
    };
    if (reader != nullptr && has_body(req) && declared_length(req) > options.max_body_bytes) return too_large();
    bool stalled = false;
    if (fault && fault->action == FaultAction::Stall && fault->after_bytes == 0) {
      stalled = true;
      if (!wait(fault->stall, generation)) return stopped();
    }

    bool dropped = false;
    bool oversized = false;
    bool read_ok = true;
    if (reader != nullptr && has_body(req)) {
      std::size_t received = 0;
      read_ok = (*reader)([&](const char* data, std::size_t len) {
        if (len > options.max_body_bytes - received) {
          // A chunked body announces no length: it is refused once it outgrows the limit.
          oversized = true;
          return false;
        }
        record_body(seq, data, len);
        received += len;
        if (fault && fault->after_bytes > 0 && received >= fault->after_bytes) {
          if (fault->action == FaultAction::Drop) {
            dropped = true;
            record_status(seq, -1);
            HttpServer::drop_current();
            return false;
          }
          if (fault->action == FaultAction::Stall && !stalled) {
            stalled = true;
            if (!wait(fault->stall, generation)) return false;
          }
        }
        return true;
      });
    }
    if (dropped) return;
    if (oversized) return too_large();
    if (!read_ok) {
      // The client went away, paused past the limit, or the service is
      // stopping before the body ended: nothing is answered.
      record_status(seq, -1);
      HttpServer::drop_current();
      return;
    }
    record_complete(seq);

    // A body shorter than after_bytes: the drop or stall happens at its end.
    if (fault && fault->action == FaultAction::Drop) return stopped();
    if (fault && fault->action == FaultAction::Stall && !stalled) {
      if (!wait(fault->stall, generation)) return stopped();
    }
    if (fault && fault->delay.count() > 0 &&
        (fault->action == FaultAction::Delay || fault->action == FaultAction::Respond)) {
      if (!wait(fault->delay, std::nullopt)) return stopped();
    }
    if (fault && fault->action == FaultAction::Respond) {
      res.status = fault->status;
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      if (fault->body.is_string()) {
        res.set_content(fault->body.get<std::string>(), "text/plain");
      } else if (!fault->body.is_null()) {
        res.set_content(ov::core::json::compact(fault->body), "application/json");
      }
    } else if (fault && fault->action == FaultAction::Cut) {
      res.status = fault->status;
      for (const auto& [k, v] : fault->headers) res.set_header(k, v);
      const bool text = fault->body.is_string();
      auto content = text                    ? fault->body.get<std::string>()
                     : fault->body.is_null() ? std::string{}
                                             : ov::core::json::compact(fault->body);
      const auto length = content.size();
      const auto sent = std::min(fault->after_bytes, length);
      // The head announces the whole length; the provider's refusal after
      // `sent` bytes makes the library close the connection there.
      res.set_content_provider(
          length, text ? "text/plain" : "application/json",
          [content = std::move(content), sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset >= sent) return false;
            return sink.write(content.data() + offset, sent - offset);
          });
    } else {
      route(req, path, codec::parse_query(query), body_of(seq), res);
    }
    record_status(seq, res.status);
  }

  // ---- routing ----

  void route(const httplib::Request& req, const std::string& path, const HeaderList& query, const std::string& body,
             httplib::Response& res) {
    const auto& m = req.method;
    if (path.starts_with("/auth/v1/")) {
      if (!check_apikey(req, res)) return;
      const auto sub = path.substr(std::string_view("/auth/v1").size());
      if (sub == "/otp") return m == "POST" ? auth_otp(body, res) : not_allowed(res);
      if (sub == "/verify") return m == "POST" ? auth_verify(body, res) : not_allowed(res);
      if (sub == "/token") return m == "POST" ? auth_token(query, body, res) : not_allowed(res);
      if (sub == "/logout") return m == "POST" ? auth_logout(req, query, res) : not_allowed(res);
      return auth_error(res, 404, "not_found", "Not found");
    }
    if (path == "/healthz") {
      if (m != "GET" && m != "HEAD") return not_allowed(res);
      res.status = 200;
      if (m == "GET") send_json(res, 200, Json{{"status", "ok"}});
      return;
    }
    struct Route {
      std::string_view method;
      std::string_view path;
      void (Impl::*handler)(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                            httplib::Response&);
    };
    static constexpr Route routes[] = {
        {"POST", "/api/ai/transcribe/ticket", &Impl::api_ticket},
        {"POST", "/api/ai/transcribe", &Impl::api_transcribe},
        {"POST", "/api/ai/process-ai", &Impl::api_process_ai},
        {"GET", "/api/users/preferences", &Impl::api_get_preferences},
        {"PUT", "/api/users/preferences", &Impl::api_put_preferences},
        {"POST", "/api/users/platform", &Impl::api_platform},
        {"GET", "/api/users/heard-from", &Impl::api_get_heard_from},
        {"PUT", "/api/users/heard-from", &Impl::api_put_heard_from},
        {"GET", "/api/ai/usage", &Impl::api_usage},
        {"DELETE", "/api/users/me", &Impl::api_delete_me},
    };
    bool path_known = false;
    for (const auto& r : routes) {
      if (r.path != path) continue;
      path_known = true;
      if (r.method != m) continue;
      const auto user_id = authorize(req, res);
      if (!user_id) return;
      (this->*r.handler)(req, *user_id, query, body, res);
      return;
    }
    if (path_known) return not_allowed(res);
    api_error(res, 404, "Not found", false);
  }

  static void not_allowed(httplib::Response& res) { api_error(res, 405, "Method not allowed", false); }

  bool check_apikey(const httplib::Request& req, httplib::Response& res) const {
    if (!req.has_header("apikey")) {
      send_json(res, 401, Json{{"message", "No API key found in request"}});
      return false;
    }
    if (req.get_header_value("apikey") != options.anon_key) {
      send_json(res, 401, Json{{"message", "Invalid API key"}});
      return false;
    }
    return true;
  }

  std::optional<std::string> authorize(const httplib::Request& req, httplib::Response& res) {
    const auto token = bearer(req);
    if (!token) {
      api_error(res, 401, "Missing access token", false);
      return std::nullopt;
    }
    std::lock_guard lock(mutex);
    std::string session_id;
    switch (check_access(*token, &session_id)) {
      case TokenState::Valid:
        return sessions.at(session_id).user_id;
      case TokenState::Expired:
        api_error(res, 401, "Access token expired", false);
        return std::nullopt;
      case TokenState::SessionEnded:
        api_error(res, 401, "Session ended", false);
        return std::nullopt;
      case TokenState::Unknown:
        break;
    }
    api_error(res, 401, "Invalid access token", false);
    return std::nullopt;
  }

  static std::optional<Json> json_object_body(const std::string& body) {
    auto value = ov::core::json::parse(body);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
  }

  // ---- authentication service ----

  void auth_otp(const std::string& body, httplib::Response& res) {
    const auto json = json_object_body(body);
    if (!json) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
    const auto email = string_member(*json, "email");
    if (!email || email->empty())
      return auth_error(res, 400, "validation_failed", "To authenticate, you must provide an email");
    const auto at = email->find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= email->size() || email->find(' ') != std::string::npos)
      return auth_error(res, 400, "validation_failed", "Unable to validate email address: invalid format");
    const auto* create = member(*json, "create_user");
    const bool create_user = create == nullptr || (create->is_boolean() && create->get<bool>());
    std::string code;
    {
      std::lock_guard lock(mutex);
      if (!users.contains(*email) && !create_user)
        return auth_error(res, 422, "otp_disabled", "Signups not allowed for otp");
      ensure_user(*email);
      code = codec::random_digits(6);
      otps[*email] = Otp{code, now() + kOtpLifetime};
    }
    if (options.on_otp) options.on_otp(*email, code);
    send_json(res, 200, Json::object());
  }

  void auth_verify(const std::string& body, httplib::Response& res) {
    const auto json = json_object_body(body);
    if (!json) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
    const auto email = string_member(*json, "email");
    const auto token = string_member(*json, "token");
    const auto type = string_member(*json, "type");
    if (!type || *type != "email")
      return auth_error(res, 400, "validation_failed", "Verify requires a verification type");
    if (!email || email->empty() || !token || token->empty())
      return auth_error(res, 400, "validation_failed", "Verify requires either a token or a token hash");
    std::lock_guard lock(mutex);
    const auto it = otps.find(*email);
    if (it == otps.end() || it->second.code != *token || it->second.expires_at <= now())
      return auth_error(res, 403, "otp_expired", "Token has expired or is invalid");
    otps.erase(it);
    send_json(res, 200, new_session(users.at(*email)));
  }

  void auth_token(const HeaderList& query, const std::string& body, httplib::Response& res) {
    std::string grant;
    for (const auto& [k, v] : query) {
      if (k == "grant_type") grant = v;
    }
    if (grant != "refresh_token") return auth_error(res, 400, "validation_failed", "unsupported_grant_type");
    const auto json = json_object_body(body);
    if (!json) return auth_error(res, 400, "bad_json", "Could not parse request body as JSON");
    const auto refresh = string_member(*json, "refresh_token");
    if (!refresh || refresh->empty()) return auth_error(res, 400, "validation_failed", "Refresh token is required");
    std::lock_guard lock(mutex);
    const auto it = refresh_tokens.find(*refresh);
    if (it == refresh_tokens.end())
      return auth_error(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
    auto& session = sessions.at(it->second.session_id);
    if (session.ended) return auth_error(res, 400, "session_not_found", "Invalid Refresh Token: Session Not Found");
    if (it->second.used && now() - it->second.used_at > options.refresh_reuse_interval.count()) {
      // A rotated token presented again long after: treat the session as compromised.
      session.ended = true;
      return auth_error(res, 400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
    }
    // Within the reuse interval a retry after a lost answer gets a session too.
    if (!it->second.used) {
      it->second.used = true;
      it->second.used_at = now();
    }
    const auto* user = user_by_id(session.user_id);
    if (user == nullptr) return auth_error(res, 400, "user_not_found", "Invalid Refresh Token: User Not Found");
    send_json(res, 200, issue_tokens(it->second.session_id, *user));
  }

  void auth_logout(const httplib::Request& req, const HeaderList& query, httplib::Response& res) {
    std::string scope = "global";
    for (const auto& [k, v] : query) {
      if (k == "scope") scope = v;
    }
    if (scope != "local" && scope != "global" && scope != "others")
      return auth_error(res, 400, "validation_failed", "Unsupported logout scope \"" + scope + "\"");
    const auto token = bearer(req);
    std::lock_guard lock(mutex);
    std::string session_id;
    const auto state = token ? check_access(*token, &session_id) : TokenState::Unknown;
    if (state == TokenState::Expired)
      return auth_error(res, 403, "bad_jwt",
                        "invalid JWT: unable to parse or verify signature, token has invalid "
                        "claims: token is expired");
    if (state != TokenState::Valid)
      return auth_error(res, 403, "session_not_found", "Session from session_id claim in JWT does not exist");
    const auto user_id = sessions.at(session_id).user_id;
    for (auto& [id, s] : sessions) {
      const bool mine = id == session_id;
      if (s.user_id != user_id) continue;
      if ((scope == "local" && mine) || scope == "global" || (scope == "others" && !mine)) s.ended = true;
    }
    res.status = 204;
  }

  // ---- API server ----

  void api_ticket(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                  httplib::Response& res) {
    std::lock_guard lock(mutex);
    const auto ticket = "tkt_" + codec::random_hex(16);
    const auto expires = now_ms() + kTicketLifetimeMs;
    tickets[ticket] = Ticket{user_id, expires};
    send_json(res, 200, Json{{"ticket", ticket}, {"expiresAt", expires}});
  }

  // What the real service refuses before it looks at the audio; nullopt when
  // the request is well formed.
  static std::optional<std::string> transcribe_request_fault(const httplib::Request& req, const HeaderList& query,
                                                             const std::map<std::string, std::string>& q,
                                                             std::size_t body_bytes) {
    if (q.size() != query.size()) return "Repeated query parameter";
    const auto has = [&](const char* name) { return q.contains(name); };
    const bool formatted = has("magicFormatter") && q.at("magicFormatter") == "1";
    if (has("language") && q.at("language").empty()) return "language must not be empty";
    if (has("spelling") && q.at("spelling").empty()) return "spelling must not be empty";
    if (formatted != has("formatterEngine")) return "formatterEngine goes with magicFormatter=1";
    if (has("formatterInstructions") && (!has("formatterEngine") || q.at("formatterEngine") != "classic"))
      return "formatterInstructions need formatterEngine=classic";
    // The desktop client names itself; other clients may leave these out.
    if (req.has_header("X-App-Platform") && req.get_header_value("X-App-Platform") != "desktop")
      return "Unknown X-App-Platform";
    if (req.has_header("X-App-Version") && !req.get_header_value("X-App-Version").starts_with("desktop/"))
      return "X-App-Version must be desktop/<version>";
    if (body_bytes % 2 != 0) return "Audio must be whole 16-bit samples";
    return std::nullopt;
  }

  void api_transcribe(const httplib::Request& req, const std::string& user_id, const HeaderList& query,
                      const std::string& body, httplib::Response& res) {
    std::map<std::string, std::string> q(query.begin(), query.end());
    const auto content_type = req.get_header_value("Content-Type");
    if (content_type != "application/octet-stream")
      return api_error(res, 415, "Expected an application/octet-stream body", false);
    const auto magic = q.find("magicFormatter");
    if (magic == q.end() || (magic->second != "0" && magic->second != "1"))
      return api_error(res, 400, "magicFormatter must be 0 or 1", false);
    std::uint64_t sample_rate = 0;
    if (const auto it = q.find("sampleRate"); it != q.end()) {
      try {
        std::size_t used = 0;
        sample_rate = std::stoull(it->second, &used);
        if (used != it->second.size()) sample_rate = 0;
      } catch (...) {
        sample_rate = 0;
      }
    }
    if (sample_rate == 0 || sample_rate > 192000)
      return api_error(res, 400, "sampleRate must be a positive whole number", false);
    if (const auto it = q.find("formatterEngine"); it != q.end() && it->second != "standard" && it->second != "classic")
      return api_error(res, 400, "Unknown formatterEngine", false);
    if (const auto fault = transcribe_request_fault(req, query, q, body.size()))
      return api_error(res, 400, *fault, false);

    std::lock_guard lock(mutex);
    if (req.has_header("X-Transcribe-Ticket")) {
      const auto t = tickets.find(req.get_header_value("X-Transcribe-Ticket"));
      if (t == tickets.end() || t->second.user_id != user_id || t->second.expires_at_ms <= now_ms())
        return api_error(res, 403, "Invalid transcription ticket", false);
    }
    const double seconds = double(body.size()) / double(sample_rate * 2);
    if (seconds > double(options.max_recording.count()))
      return api_error(res, 413, "Recording exceeds the maximum duration", false);

    if (!transcripts.empty()) {
      auto queued = std::move(transcripts.front());
      transcripts.erase(transcripts.begin());
      if (queued.answer) {
        send_json(res, 200, *queued.answer);
        return;
      }
      answer_transcript(user_id, q, queued, body.size(), seconds, res);
      return;
    }
    if (body.empty()) {
      send_json(res, 200, Json{{"type", "transcription_failed"}, {"reason", "no_speech"}, {"audioBytes", 0}});
      return;
    }
    answer_transcript(user_id, q, QueuedTranscript{std::string(kDefaultTranscript)}, body.size(), seconds, res);
  }

  void answer_transcript(const std::string& user_id, const std::map<std::string, std::string>& q,
                         const QueuedTranscript& t, std::size_t bytes, double seconds, httplib::Response& res) {
    const bool formatted = q.at("magicFormatter") == "1";
    std::string language = "en";
    if (t.detected_language) {
      language = *t.detected_language;
    } else if (const auto it = q.find("language"); it != q.end() && !it->second.empty()) {
      language = it->second;
    }
    Json answer{{"type", "transcription"}, {"text", t.text}};
    answer["originalTranscription"] = t.original_transcription.value_or(t.text);
    if (formatted) answer["aiMode"] = "autoformat";
    answer["detectedLanguage"] = language;
    answer["audioBytes"] = bytes;
    const auto words = static_cast<std::int64_t>(count_words(t.text));
    if (words > 0) user_data[user_id].usage.push_back(UsageEntry{utc_date(now()), words, seconds});
    send_json(res, 200, answer);
  }

  void api_process_ai(const httplib::Request&, const std::string&, const HeaderList&, const std::string& body,
                      httplib::Response& res) {
    const auto json = json_object_body(body);
    if (!json) return api_error(res, 400, "Invalid JSON body");
    const auto text = string_member(*json, "text");
    const auto* options_json = member(*json, "options");
    if (!text || options_json == nullptr || !options_json->is_object())
      return api_error(res, 400, "text and options are required");
    const auto mode = string_member(*options_json, "mode");
    const auto prompt = string_member(*options_json, "prompt");
    if (!prompt) return api_error(res, 400, "options.prompt is required");
    const auto user_name = string_member(*options_json, "userName");
    std::string response;
    if (mode == "rewrite") {
      const auto selected = string_member(*options_json, "selectedText");
      if (!selected) return api_error(res, 400, "options.selectedText is required for rewrite");
      response = fmt::format("Rewritten ({}): {}", *prompt, *selected);
    } else if (mode == "reply") {
      const auto clipboard = string_member(*options_json, "clipboardContent");
      if (!clipboard) return api_error(res, 400, "options.clipboardContent is required for reply");
      response = fmt::format("Reply ({}) to: {}", *prompt, *clipboard);
      if (user_name && !user_name->empty()) response += "\n" + *user_name;
    } else {
      return api_error(res, 400, "options.mode must be rewrite or reply");
    }
    send_json(res, 200, Json{{"success", true}, {"data", Json{{"response", response}}}});
  }

  void api_get_preferences(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                           httplib::Response& res) {
    std::lock_guard lock(mutex);
    const auto it = user_data.find(user_id);
    Json prefs = it != user_data.end() && it->second.preferences ? *it->second.preferences : Json(nullptr);
    send_json(res, 200, Json{{"success", true}, {"data", Json{{"preferences", prefs}}}});
  }

  void api_put_preferences(const httplib::Request&, const std::string& user_id, const HeaderList&,
                           const std::string& body, httplib::Response& res) {
    const auto json = json_object_body(body);
    const auto* prefs = json ? member(*json, "preferences") : nullptr;
    if (prefs == nullptr || !prefs->is_object()) return api_error(res, 400, "preferences must be an object");
    const auto* data = member(*prefs, "data");
    if (data == nullptr || !data->is_object()) return api_error(res, 400, "preferences.data must be an object");
    if (!string_member(*prefs, "updatedAt")) return api_error(res, 400, "preferences.updatedAt must be a string");
    std::lock_guard lock(mutex);
    user_data[user_id].preferences = *prefs;
    send_json(res, 200, Json{{"success", true}, {"data", Json{{"preferences", *prefs}}}});
  }

  void api_platform(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string& body,
                    httplib::Response& res) {
    const auto json = json_object_body(body);
    const auto platform = json ? string_member(*json, "platform") : std::nullopt;
    const auto version = json ? string_member(*json, "app_version") : std::nullopt;
    if (!platform || platform->empty() || !version || version->empty())
      return api_error(res, 400, "platform and app_version are required");
    std::lock_guard lock(mutex);
    user_data[user_id].platform = *json;
    send_json(res, 200, Json{{"success", true}});
  }

  void api_get_heard_from(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                          httplib::Response& res) {
    std::lock_guard lock(mutex);
    const auto it = user_data.find(user_id);
    const bool answered = it != user_data.end() && it->second.heard_from.has_value();
    send_json(res, 200, Json{{"success", true}, {"ask", !answered}});
  }

  void api_put_heard_from(const httplib::Request&, const std::string& user_id, const HeaderList&,
                          const std::string& body, httplib::Response& res) {
    const auto json = json_object_body(body);
    const auto source = json ? string_member(*json, "source") : std::nullopt;
    if (!source || source->empty()) return api_error(res, 400, "source is required");
    if (const auto* detail = member(*json, "detail"); detail != nullptr && !detail->is_string())
      return api_error(res, 400, "detail must be a string");
    std::lock_guard lock(mutex);
    user_data[user_id].heard_from = *json;
    send_json(res, 200, Json{{"success", true}});
  }

  void api_usage(const httplib::Request&, const std::string& user_id, const HeaderList& query, const std::string&,
                 httplib::Response& res) {
    std::optional<std::int64_t> days;
    std::vector<std::string> include;
    for (const auto& [k, v] : query) {
      if (k == "days") {
        try {
          std::size_t used = 0;
          const auto n = std::stoll(v, &used);
          if (used == v.size() && n >= 0) days = n;
        } catch (...) {
        }
      } else if (k == "include") {
        std::size_t start = 0;
        while (start <= v.size()) {
          const auto comma = v.find(',', start);
          const auto item = v.substr(start, comma == std::string::npos ? v.npos : comma - start);
          if (!item.empty()) include.push_back(item);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
    if (!days) return api_error(res, 400, "days must be a whole number");
    std::lock_guard lock(mutex);
    // A period longer than the time since the epoch covers everything; capping
    // it keeps the date arithmetic in range.
    const auto span = std::max<std::int64_t>(std::min<std::int64_t>(*days, now() / 86400 + 1), 1);
    const auto first_day = utc_date(now() - (span - 1) * 86400);
    std::map<std::string, std::pair<std::int64_t, double>> per_day;
    std::int64_t requests = 0;
    if (const auto it = user_data.find(user_id); it != user_data.end()) {
      for (const auto& e : it->second.usage) {
        if (*days == 0 || e.date < first_day) continue;
        per_day[e.date].first += e.words;
        per_day[e.date].second += e.seconds;
        ++requests;
      }
    }
    const auto saved = [](std::int64_t words, double seconds) {
      return std::max(0.0, double(words) / kTypingWordsPerMinute * 60.0 - seconds);
    };
    const auto wpm = [](std::int64_t words, double seconds) {
      return seconds > 0 ? double(words) / (seconds / 60.0) : 0.0;
    };
    std::int64_t words = 0;
    double seconds = 0;
    double time_saved = 0;
    Json daily = Json::array();
    for (const auto& [date, figures] : per_day) {
      words += figures.first;
      seconds += figures.second;
      time_saved += saved(figures.first, figures.second);
      daily.push_back(Json{{"date", date},
                           {"words", figures.first},
                           {"wpm", std::round(wpm(figures.first, figures.second))},
                           {"timeSaved", std::round(saved(figures.first, figures.second))}});
    }
    const auto average_wpm = std::round(wpm(words, seconds));
    Json stats{{"timeSaved", std::round(time_saved)},
               {"totalRequests", requests},
               {"avgWordsPerMinute", average_wpm},
               {"totalWordsSpoken", words},
               {"dailyActivity", daily}};
    if (std::find(include.begin(), include.end(), "comparison") != include.end()) {
      // A fixed ranking curve so the figures are reproducible.
      const auto rank = [](double value, double scale) {
        const auto percentile = std::clamp(std::round(100.0 * value / (value + scale)), 0.0, 99.0);
        return Json{{"percentile", percentile}, {"topPercent", std::max(1.0, 100.0 - percentile)}};
      };
      stats["comparison"] = Json{{"wpm", rank(average_wpm, 120.0)}, {"timeSaved", rank(time_saved, 3600.0)}};
    }
    send_json(res, 200, Json{{"success", true}, {"data", stats}});
  }

  void api_delete_me(const httplib::Request&, const std::string& user_id, const HeaderList&, const std::string&,
                     httplib::Response& res) {
    std::lock_guard lock(mutex);
    for (auto& [id, s] : sessions) {
      if (s.user_id == user_id) s.ended = true;
    }
    user_data.erase(user_id);
    std::erase_if(tickets, [&](const auto& t) { return t.second.user_id == user_id; });
    std::erase_if(users, [&](const auto& u) { return u.second.id == user_id; });
    send_json(res, 200, Json{{"success", true}});
  }

  // ---- control endpoints ----

  void handle_control(const std::string& method, const std::string& path, const HeaderList& query,
                      const std::string& body, httplib::Response& res);

  // ---- operations shared by the in-process and HTTP control ----

  void reset() {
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
    ++release_generation;
    changed.notify_all();
  }

  SignedIn sign_in(const std::string& email) {
    std::lock_guard lock(mutex);
    const auto& user = ensure_user(email);
    auto answer = new_session(user);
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
    return [id = it->second.id](const Session& s) { return s.user_id == id; };
  }

  void expire_access_tokens(std::optional<std::string_view> email) {
    std::lock_guard lock(mutex);
    const auto matches = owned_by(email);
    const auto past = now() - 1;
    for (auto& [token, at] : access_tokens) {
      const auto s = sessions.find(at.session_id);
      if (s != sessions.end() && matches(s->second)) at.expires_at = std::min(at.expires_at, past);
    }
  }

  void end_sessions(std::optional<std::string_view> email) {
    std::lock_guard lock(mutex);
    const auto matches = owned_by(email);
    for (auto& [id, s] : sessions) {
      if (matches(s)) s.ended = true;
    }
  }

  void set_preferences(const std::string& email, Json record) {
    std::lock_guard lock(mutex);
    user_data[ensure_user(email).id].preferences = std::move(record);
  }
};

namespace {

Json request_json(const RecordedRequest& r) {
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) headers[k] = v;
  Json query = Json::array();
  for (const auto& [k, v] : r.query_pairs) query.push_back(Json::array({k, v}));
  Json out{{"seq", r.seq},
           {"method", r.method},
           {"path", r.path},
           {"query", r.query},
           {"queryPairs", query},
           {"headers", headers},
           {"bodyBytes", r.body_bytes},
           {"complete", r.complete},
           {"status", r.status}};
  if (ov::core::is_valid_utf8(r.body)) {
    out["body"] = r.body;
  } else {
    out["bodyBase64"] = codec::base64(r.body);
  }
  return out;
}

std::optional<Fault> fault_from_json(const Json& json, std::string& error) {
  Fault f;
  const auto path = string_member(json, "path");
  if (!path || !path->starts_with("/")) {
    error = "path is required and must start with /";
    return std::nullopt;
  }
  f.path = *path;
  f.method = string_member(json, "method");
  try {
    if (const auto* v = member(json, "count")) f.count = v->get<int>();
    if (const auto* v = member(json, "action")) {
      bool ok = false;
      f.action = parse_action(v->get<std::string>(), ok);
      if (!ok) {
        error = "action must be respond, delay, drop, stall or cut";
        return std::nullopt;
      }
    }
    if (const auto* v = member(json, "status")) f.status = v->get<int>();
    if (const auto* v = member(json, "body")) f.body = *v;
    if (const auto* v = member(json, "headers")) {
      for (const auto& [k, val] : v->items()) f.headers.emplace_back(k, val.get<std::string>());
    }
    if (const auto* v = member(json, "delayMs")) f.delay = std::chrono::milliseconds(v->get<std::int64_t>());
    if (const auto* v = member(json, "afterBytes")) f.after_bytes = v->get<std::size_t>();
    if (const auto* v = member(json, "stallMs")) f.stall = std::chrono::milliseconds(v->get<std::int64_t>());
  } catch (const std::exception& e) {
    error = std::string("invalid fault: ") + e.what();
    return std::nullopt;
  }
  if (f.count < 1 || f.status < 100 || f.status > 999) {
    error = "count must be positive and status a valid HTTP status";
    return std::nullopt;
  }
  return f;
}

}  // namespace

void DevService::Impl::handle_control(const std::string& method, const std::string& path, const HeaderList& query,
                                      const std::string& body, httplib::Response& res) {
  const auto sub = path.substr(kControlPrefix.size());
  const auto json = body.empty() ? std::optional<Json>(Json::object()) : ov::core::json::parse(body);
  if (!json) return api_error(res, 400, "Invalid JSON body", false);
  const auto query_value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : query) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  const auto email_arg = [&]() -> std::optional<std::string> {
    if (auto e = string_member(*json, "email")) return e;
    return query_value("email");
  };
  const auto ok = [&] { send_json(res, 200, Json{{"ok", true}}); };

  if (sub == "/reset" && method == "POST") {
    reset();
    return ok();
  }
  if (sub == "/otp" && method == "GET") {
    const auto email = email_arg();
    std::lock_guard lock(mutex);
    const auto it = email ? otps.find(*email) : otps.end();
    if (it == otps.end()) return api_error(res, 404, "No code for that address", false);
    return send_json(res, 200, Json{{"email", *email}, {"code", it->second.code}});
  }
  if (sub == "/sign-in" && method == "POST") {
    const auto email = email_arg();
    if (!email || email->empty()) return api_error(res, 400, "email is required", false);
    return send_json(res, 200, sign_in(*email).answer);
  }
  if (sub == "/transcripts" && method == "POST") {
    QueuedTranscript t;
    if (const auto* a = member(*json, "answer")) {
      t.answer = *a;
    } else {
      const auto text = string_member(*json, "text");
      if (!text) return api_error(res, 400, "text or answer is required", false);
      t.text = *text;
      t.detected_language = string_member(*json, "detectedLanguage");
      t.original_transcription = string_member(*json, "originalTranscription");
    }
    std::lock_guard lock(mutex);
    transcripts.push_back(std::move(t));
    return ok();
  }
  if (sub == "/faults" && method == "POST") {
    std::string error;
    auto fault = fault_from_json(*json, error);
    if (!fault) return api_error(res, 400, error, false);
    std::lock_guard lock(mutex);
    faults.push_back(std::move(*fault));
    return ok();
  }
  if (sub == "/release" && method == "POST") {
    std::lock_guard lock(mutex);
    ++release_generation;
    changed.notify_all();
    return ok();
  }
  if (sub == "/requests" && method == "GET") {
    const auto only = query_value("path");
    Json list = Json::array();
    std::lock_guard lock(mutex);
    for (const auto& r : log) {
      if (!only || r.path == *only) list.push_back(request_json(r));
    }
    return send_json(res, 200, Json{{"requests", list}});
  }
  if (sub == "/requests" && method == "DELETE") {
    std::lock_guard lock(mutex);
    clear_log();
    return ok();
  }
  if (sub == "/sessions/expire" && method == "POST") {
    expire_access_tokens(email_arg());
    return ok();
  }
  if (sub == "/sessions/end" && method == "POST") {
    end_sessions(email_arg());
    return ok();
  }
  if (sub == "/clock" && method == "POST") {
    const auto* by = member(*json, "advanceSeconds");
    if (by == nullptr || !by->is_number_integer())
      return api_error(res, 400, "advanceSeconds must be a whole number", false);
    std::lock_guard lock(mutex);
    clock_offset += by->get<std::int64_t>();
    return ok();
  }
  if (sub == "/config" && method == "POST") {
    const auto* ttl = member(*json, "accessTokenTtlSeconds");
    if (ttl == nullptr || !ttl->is_number_integer())
      return api_error(res, 400, "accessTokenTtlSeconds must be a whole number", false);
    std::lock_guard lock(mutex);
    access_ttl = ttl->get<std::int64_t>();
    return ok();
  }
  if (sub == "/preferences" && method == "PUT") {
    const auto email = email_arg();
    const auto* prefs = member(*json, "preferences");
    if (!email || prefs == nullptr) return api_error(res, 400, "email and preferences are required", false);
    set_preferences(*email, *prefs);
    return ok();
  }
  if (sub == "/preferences" && method == "GET") {
    const auto email = email_arg();
    std::lock_guard lock(mutex);
    const auto u = email ? users.find(*email) : users.end();
    if (u == users.end()) return api_error(res, 404, "No such user", false);
    const auto d = user_data.find(u->second.id);
    const Json prefs = d != user_data.end() && d->second.preferences ? *d->second.preferences : Json(nullptr);
    return send_json(res, 200, Json{{"preferences", prefs}});
  }
  if (sub == "/usage" && method == "POST") {
    const auto email = email_arg();
    const auto date = string_member(*json, "date");
    const auto* words = member(*json, "words");
    const auto* seconds = member(*json, "seconds");
    if (!email || !date || words == nullptr || !words->is_number_integer() || seconds == nullptr ||
        !seconds->is_number())
      return api_error(res, 400, "email, date, words and seconds are required", false);
    std::lock_guard lock(mutex);
    user_data[ensure_user(*email).id].usage.push_back(
        UsageEntry{*date, words->get<std::int64_t>(), seconds->get<double>()});
    return ok();
  }
  api_error(res, 404, "Unknown control endpoint", false);
}

// ---- DevService ----

DevService::DevService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->access_ttl = impl_->options.access_token_ttl.count();
}

DevService::~DevService() { stop(); }

std::expected<void, std::string> DevService::start() {
  auto& impl = *impl_;
  if (impl.running) return {};
  auto& server = impl.server;
  // Each connection carries one request, so no idle keep-alive connection can
  // hold a worker when the service stops.
  server.set_keep_alive_max_count(1);
  // Heads and bodies go out in separate writes; without this each answer can
  // wait for a delayed acknowledgement.
  server.set_tcp_nodelay(true);
  // Address reuse only: port sharing would let a second service bind a port
  // that is already served and split its connections.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Each streaming upload holds a worker for as long as it lasts.
  server.new_task_queue = [workers = std::max<std::size_t>(impl.options.workers, 1)] {
    return new ConnectionQueue(workers);
  };
  const auto plain = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res, nullptr); };
  const auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) { impl_->handle(req, res, &reader); };
  server.Get(".*", plain);
  server.Post(".*", streamed);
  server.Put(".*", streamed);
  server.Patch(".*", streamed);
  server.Delete(".*", streamed);
  server.Post(".*", plain);
  server.Put(".*", plain);
  server.Patch(".*", plain);
  server.Delete(".*", plain);
  server.Options(".*", plain);
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    api_error(res, 500, "Internal error of the development service", false);
  });

  int port = impl.options.port;
  // A service started again comes back where its clients expect it.
  if (port == 0 && impl.bound_port != 0) port = impl.bound_port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::unexpected("could not bind 127.0.0.1 to a free port");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    return std::unexpected(fmt::format("could not bind 127.0.0.1:{}", port));
  }
  impl.bound_port = static_cast<std::uint16_t>(port);
  if (!server.widen_backlog(kListenBacklog)) return std::unexpected("could not widen the listen backlog");
  server.accept_again();
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = false;
  }
  impl.thread = listen_in_background(server);
  impl.running = true;
  ov::core::log::info(kTarget, "Development service listening on 127.0.0.1:{}", port);
  return {};
}

void DevService::stop() {
  auto& impl = *impl_;
  if (!impl.running) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    impl.changed.notify_all();
  }
  impl.server.stop();
  impl.server.drop_all();
  if (impl.thread.joinable()) impl.thread.join();
  impl.running = false;
}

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
  ++impl_->release_generation;
  impl_->changed.notify_all();
}

std::vector<RecordedRequest> DevService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> DevService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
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
  impl_->clock_offset += by.count();
}

void DevService::set_access_token_ttl(std::chrono::seconds ttl) {
  std::lock_guard lock(impl_->mutex);
  impl_->access_ttl = ttl.count();
}

void DevService::set_preferences(std::string_view email, Json record) {
  impl_->set_preferences(std::string(email), std::move(record));
}

std::optional<Json> DevService::preferences(std::string_view email) const {
  std::lock_guard lock(impl_->mutex);
  const auto u = impl_->users.find(std::string(email));
  if (u == impl_->users.end()) return std::nullopt;
  const auto d = impl_->user_data.find(u->second.id);
  if (d == impl_->user_data.end()) return std::nullopt;
  return d->second.preferences;
}

}  // namespace ov::dev_service
