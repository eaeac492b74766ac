// The test-only controls under /__dev: queued transcripts, faults, the
// request log, clock and token changes, and reset.

#include "ov-core/log.h"
#include "tools/dev-service/state.h"

namespace ov::dev_service {

namespace {

// Sets `ok` to false for unknown text and returns Respond only to have some value; the caller must
// check `ok`.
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

Json request_json(const RecordedRequest& r) {
  Json headers = Json::object();
  // A repeated header name keeps only its last value here.
  for (const auto& [k, v] : r.headers) headers[k] = v;
  Json query = Json::array();
  // Query pairs are written as [name, value] arrays, so their order and any repeated names
  // survive.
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
  // A body that is not valid UTF-8 goes out as base64 under a different key, so the log can still
  // be written as JSON text.
  if (ov::core::is_valid_utf8(r.body)) {
    out["body"] = r.body;
  } else {
    out["bodyBase64"] = codec::base64(r.body);
  }
  return out;
}

// Returns the fault, or nullopt with `error` set. Only "path" is required; any member that is
// absent keeps the Fault default.
std::optional<Fault> fault_from_json(const Json& json, std::string& error) {
  Fault f;
  const auto path = string_member(json, "path");
  if (!path || !path->starts_with("/")) {
    error = "path is required and must start with /";
    return std::nullopt;
  }
  f.path = *path;
  f.method = string_member(json, "method");
  // `get<>` throws on a wrong type, such as "count":"two", and the handler below turns that into
  // an error message.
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
      // Every header value must be a string, or the whole fault is refused.
      for (const auto& [k, val] : v->items()) f.headers.emplace_back(k, val.get<std::string>());
    }
    if (const auto* v = member(json, "delayMs")) f.delay = std::chrono::milliseconds(v->get<std::int64_t>());
    if (const auto* v = member(json, "afterBytes")) f.after_bytes = v->get<std::size_t>();
    if (const auto* v = member(json, "stallMs")) f.stall = std::chrono::milliseconds(v->get<std::int64_t>());
  } catch (const std::exception& e) {
    error = std::string("invalid fault: ") + e.what();
    return std::nullopt;
  }
  // Checked after parsing, so defaults are held to the same rule: count 0 or status 1000 is
  // refused.
  if (f.count < 1 || f.status < 100 || f.status > 999) {
    error = "count must be positive and status a valid HTTP status";
    return std::nullopt;
  }
  return f;
}

}  // namespace

// Handles each /__dev request: it strips the prefix, parses the body, and picks the route by
// sub-path and method. Each route either answers or writes an error and returns; shared state is
// read or changed under `mutex`, except where it is left to a helper.
void DevService::Impl::handle_control(const std::string& method, const std::string& path, const HeaderList& query,
                                      const std::string& body, httplib::Response& res) {
  // For "/__dev/faults" this leaves "/faults".
  const auto sub = path.substr(kControlPrefix.size());
  // A missing body counts as an empty object, so GET routes and bodyless posts go on, while a
  // malformed body is refused before any route runs.
  const auto json = body.empty() ? std::optional<Json>(Json::object()) : ov::core::json::parse(body);
  if (!json) return api_error(res, 400, "Invalid JSON body", false);
  const auto query_value = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : query) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  // An email in the body wins over one in the query.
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
    // With no email given, the lookup yields `end()`, so the answer is 404.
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
    // A full "answer" takes precedence over "text"; the optional fields are nullopt when absent.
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
    // Bumps the generation and wakes every thread waiting on `changed`.
    ++release_generation;
    changed.notify_all();
    return ok();
  }
  if (sub == "/requests" && method == "GET") {
    const auto only = query_value("path");
    Json list = Json::array();
    std::lock_guard lock(mutex);
    for (const auto& r : log) {
      // The path filter is an exact match; without it, every logged request is listed.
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
    // The email may be nullopt; the control test shows that ending sessions with no email reaches
    // every user.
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
    // Offsets add up: advancing 30 and then 30 moves the clock by 60.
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
    // Answers null when the user exists but has no stored preferences.
    const Json prefs = d != user_data.end() && d->second.preferences ? *d->second.preferences : Json(nullptr);
    return send_json(res, 200, Json{{"preferences", prefs}});
  }
  if (sub == "/usage" && method == "POST") {
    const auto email = email_arg();
    const auto date = string_member(*json, "date");
    const auto* words = member(*json, "words");
    const auto* seconds = member(*json, "seconds");
    // "words" must be an integer, while "seconds" may be any number, such as 1.5.
    if (!email || !date || words == nullptr || !words->is_number_integer() || seconds == nullptr ||
        !seconds->is_number())
      return api_error(res, 400, "email, date, words and seconds are required", false);
    std::lock_guard lock(mutex);
    // Entries are appended, so two posts for the same date give two entries.
    user_data[ensure_user(*email).id].usage.push_back(
        UsageEntry{*date, words->get<std::int64_t>(), seconds->get<double>()});
    return ok();
  }
  // A known path with the wrong method also ends here with 404.
  api_error(res, 404, "Unknown control endpoint", false);
}

}  // namespace ov::dev_service
