// The dev service's transport: the request entry point (request log,
// faults, body limits), the routing to the authentication, API and control
// handlers, and the start and stop of the listener.

#include <charconv>

#include "ov-core/log.h"
#include "ov-core/unicode.h"
#include "tools/dev-service/listen.h"
#include "tools/dev-service/state.h"

namespace ov::dev_service {

thread_local Connection* current_connection = nullptr;

namespace {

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

}  // namespace

void DevService::Impl::handle(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader* reader) {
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

void DevService::Impl::route(const httplib::Request& req, const std::string& path, const HeaderList& query,
                             const std::string& body, httplib::Response& res) {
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

}  // namespace ov::dev_service
