// The API server's routes under /api: transcription tickets and uploads, the
// AI command, preferences, platform, heard-from, usage and account deletion.

#include <cmath>

#include "ov-core/text.h"
#include "ov-core/uuid.h"
#include "tools/dev-service/codec.h"
#include "tools/dev-service/state.h"

namespace ov::dev_service {

// Turns the request's bearer token into a user id. A missing token, and each token state other
// than Valid, writes a 401 with its own message into res and yields nullopt, so an empty result
// means the response is already complete. Unknown, and any state the switch does not list, falls
// through to the generic invalid-token message.
std::optional<std::string> DevService::Impl::authorize(const httplib::Request& req, httplib::Response& res) {
  const auto token = bearer(req);
  if (!token) {
    api_error(res, 401, "Missing access token", false);
    return std::nullopt;
  }
  // check_access and the sessions map are shared with the other handlers, so the check and the
  // user id read happen under one lock.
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

// Mints a transcription ticket bound to user_id, valid until now_ms() plus kTicketLifetimeMs.
// api_transcribe accepts it only for the same user before that time, and api_delete_me drops a
// user's tickets. The answer carries the expiry so the client knows when to ask again.
void DevService::Impl::api_ticket(const httplib::Request&, const std::string& user_id, const HeaderList&,
                                  const std::string&, httplib::Response& res) {
  std::lock_guard lock(mutex);
  const auto ticket = "tkt_" + codec::random_hex(16);
  const auto expires = now_ms() + kTicketLifetimeMs;
  tickets[ticket] = Ticket{user_id, expires};
  send_json(res, 200, Json{{"ticket", ticket}, {"expiresAt", expires}});
}

// Checks an upload in a fixed order and answers at the first failure: content type (415), then
// magicFormatter exactly 0 or 1, then sampleRate, then formatterEngine, then
// transcribe_request_fault on the raw query and body size (all 400), then the optional ticket
// (403), then the duration (413). Only then does it take a queued transcript or fall back to the
// default text.
void DevService::Impl::api_transcribe(const httplib::Request& req, const std::string& user_id, const HeaderList& query,
                                      const std::string& body, httplib::Response& res) {
  // Duplicate names collapse to one entry here; the raw query list is still passed to
  // transcribe_request_fault below.
  std::map<std::string, std::string> q(query.begin(), query.end());
  const auto content_type = req.get_header_value("Content-Type");
  if (content_type != "application/octet-stream")
    return api_error(res, 415, "Expected an application/octet-stream body", false);
  const auto magic = q.find("magicFormatter");
  if (magic == q.end() || (magic->second != "0" && magic->second != "1"))
    return api_error(res, 400, "magicFormatter must be 0 or 1", false);
  std::uint64_t sample_rate = 0;
  // stoull must consume the whole value. For 16k it stops after 16, so used is 2 of 3 and the rate
  // is reset to 0, which the check below rejects. A parse exception does the same.
  if (const auto it = q.find("sampleRate"); it != q.end()) {
    try {
      std::size_t used = 0;
      sample_rate = std::stoull(it->second, &used);
      if (used != it->second.size()) sample_rate = 0;
    } catch (...) {
      sample_rate = 0;
    }
  }
  // Accepts 1 to 192000. A negative text such as -1 wraps in stoull to a huge value and fails the
  // upper bound, and the bound also keeps sample_rate * 2 far from overflow.
  if (sample_rate == 0 || sample_rate > 192000)
    return api_error(res, 400, "sampleRate must be a positive whole number", false);
  if (const auto it = q.find("formatterEngine"); it != q.end() && it->second != "standard" && it->second != "classic")
    return api_error(res, 400, "Unknown formatterEngine", false);
  if (const auto fault = transcribe_request_fault(req, query, q, body.size()))
    return api_error(res, 400, *fault, false);

  // Everything from here reads or changes tickets, transcripts and user_data, so it runs under the
  // lock.
  std::lock_guard lock(mutex);
  // The ticket is optional: without the header, the bearer token alone suffices. A ticket is
  // refused when it is unknown, issued to another user, or at or past its expiry. It is not
  // removed on use, so it can be presented again until it expires.
  if (req.has_header("X-Transcribe-Ticket")) {
    const auto t = tickets.find(req.get_header_value("X-Transcribe-Ticket"));
    if (t == tickets.end() || t->second.user_id != user_id || t->second.expires_at_ms <= now_ms())
      return api_error(res, 403, "Invalid transcription ticket", false);
  }
  // Assumes 16-bit mono audio, two bytes per sample: 96000 bytes at 16000 Hz give 96000 / 32000 =
  // 3 s. The limit is max_recording's count taken as seconds, so with a limit of 600 at 1 Hz, 1200
  // bytes pass and 1202 bytes (601 s) are refused.
  const double seconds = double(body.size()) / double(sample_rate * 2);
  if (seconds > double(options.max_recording.count()))
    return api_error(res, 413, "Recording exceeds the maximum duration", false);

  // Queued transcripts are served first in, first out, and one is taken even for an empty body. An
  // entry with a ready answer is sent verbatim and records no usage.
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
  // With nothing queued, an empty upload reports no speech and records no usage.
  if (body.empty()) {
    send_json(res, 200, Json{{"type", "transcription_failed"}, {"reason", "no_speech"}, {"audioBytes", 0}});
    return;
  }
  answer_transcript(user_id, q, QueuedTranscript{std::string(kDefaultTranscript)}, body.size(), seconds, res);
}

// Builds the reply for queued or default text and records usage. It writes user_data, so it must
// run with mutex held, as api_transcribe does. q.at cannot miss because api_transcribe refused
// requests without magicFormatter.
void DevService::Impl::answer_transcript(const std::string& user_id, const std::map<std::string, std::string>& q,
                                         const QueuedTranscript& t, std::size_t bytes, double seconds,
                                         httplib::Response& res) {
  const bool formatted = q.at("magicFormatter") == "1";
  // Language precedence: the queued detected language first, then a non-empty language query
  // value, then en.
  std::string language = "en";
  if (t.detected_language) {
    language = *t.detected_language;
  } else if (const auto it = q.find("language"); it != q.end() && !it->second.empty()) {
    language = it->second;
  }
  Json answer{{"type", "transcription"}, {"text", t.text}};
  // Without a queued original, the original transcription equals the returned text.
  answer["originalTranscription"] = t.original_transcription.value_or(t.text);
  if (formatted) answer["aiMode"] = "autoformat";
  answer["detectedLanguage"] = language;
  answer["audioBytes"] = bytes;
  const auto words = static_cast<std::int64_t>(count_words(t.text));
  // Only replies with at least one word add a usage entry, dated with today's UTC date and
  // carrying the upload's duration; api_usage sums these.
  if (words > 0) user_data[user_id].usage.push_back(UsageEntry{utc_date(now()), words, seconds});
  send_json(res, 200, answer);
}

// Answers an AI command from its options alone, with no shared state and so no lock. text must be
// present but does not shape the reply. prompt is checked before mode, and a missing mode compares
// unequal to both modes, so it ends in the mode error. selectedText and clipboardContent only need
// to be present: an empty clipboard yields Reply (say hi) to: with nothing after it.
void DevService::Impl::api_process_ai(const httplib::Request&, const std::string&, const HeaderList&,
                                      const std::string& body, httplib::Response& res) {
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
    // The user name goes on its own line only when it is given and non-empty, as in Reply (say
    // yes) to: Lunch? followed by a line with Ada.
    if (user_name && !user_name->empty()) response += "\n" + *user_name;
  } else {
    return api_error(res, 400, "options.mode must be rewrite or reply");
  }
  send_json(res, 200, Json{{"success", true}, {"data", Json{{"response", response}}}});
}

void DevService::Impl::api_get_preferences(const httplib::Request&, const std::string& user_id, const HeaderList&,
                                           const std::string&, httplib::Response& res) {
  std::lock_guard lock(mutex);
  // Uses find rather than operator[] so a read creates no entry. A user with no entry or no stored
  // preferences gets JSON null.
  const auto it = user_data.find(user_id);
  Json prefs = it != user_data.end() && it->second.preferences ? *it->second.preferences : Json(nullptr);
  send_json(res, 200, Json{{"success", true}, {"data", Json{{"preferences", prefs}}}});
}

// Stores the whole preferences object after checking that data is an object and updatedAt a
// string. Other members such as version are kept as sent. Each accepted PUT replaces the stored
// record whatever its updatedAt, and the stored record is echoed back.
void DevService::Impl::api_put_preferences(const httplib::Request&, const std::string& user_id, const HeaderList&,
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

void DevService::Impl::api_platform(const httplib::Request&, const std::string& user_id, const HeaderList&,
                                    const std::string& body, httplib::Response& res) {
  const auto json = json_object_body(body);
  const auto platform = json ? string_member(*json, "platform") : std::nullopt;
  const auto version = json ? string_member(*json, "app_version") : std::nullopt;
  if (!platform || platform->empty() || !version || version->empty())
    return api_error(res, 400, "platform and app_version are required");
  std::lock_guard lock(mutex);
  // The whole body is stored, including any members beyond platform and app_version.
  user_data[user_id].platform = *json;
  send_json(res, 200, Json{{"success", true}});
}

void DevService::Impl::api_get_heard_from(const httplib::Request&, const std::string& user_id, const HeaderList&,
                                          const std::string&, httplib::Response& res) {
  std::lock_guard lock(mutex);
  const auto it = user_data.find(user_id);
  // ask stays true until a heard-from record is stored for this user; api_delete_me erases that
  // record with the rest of user_data.
  const bool answered = it != user_data.end() && it->second.heard_from.has_value();
  send_json(res, 200, Json{{"success", true}, {"ask", !answered}});
}

void DevService::Impl::api_put_heard_from(const httplib::Request&, const std::string& user_id, const HeaderList&,
                                          const std::string& body, httplib::Response& res) {
  const auto json = json_object_body(body);
  const auto source = json ? string_member(*json, "source") : std::nullopt;
  if (!source || source->empty()) return api_error(res, 400, "source is required");
  // json is present here because source was found in it. detail may be absent, but when present it
  // must be a string.
  if (const auto* detail = member(*json, "detail"); detail != nullptr && !detail->is_string())
    return api_error(res, 400, "detail must be a string");
  std::lock_guard lock(mutex);
  user_data[user_id].heard_from = *json;
  send_json(res, 200, Json{{"success", true}});
}

// Sums this user's usage entries over the last days days. A later valid days value overrides an
// earlier one, while an invalid or negative later value leaves the earlier one in place. Every
// include value is split on commas and empty items are dropped, so comparison,,other yields
// comparison and other.
void DevService::Impl::api_usage(const httplib::Request&, const std::string& user_id, const HeaderList& query,
                                 const std::string&, httplib::Response& res) {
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
      // The <= lets a trailing comma produce a final empty item, which is dropped. An empty value
      // yields one empty item and stops.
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
  // The window of span days ends today, so days=7 starts it six days ago. days=0 gives span 1, but
  // the loop below skips every entry, so all totals are zero.
  const auto first_day = utc_date(now() - (span - 1) * 86400);
  std::map<std::string, std::pair<std::int64_t, double>> per_day;
  std::int64_t requests = 0;
  if (const auto it = user_data.find(user_id); it != user_data.end()) {
    for (const auto& e : it->second.usage) {
      // Dates are compared as strings, which orders correctly for fixed-width year-month-day text
      // such as 2000-01-01. requests counts entries, not days.
      if (*days == 0 || e.date < first_day) continue;
      per_day[e.date].first += e.words;
      per_day[e.date].second += e.seconds;
      ++requests;
    }
  }
  // Typing time for the words at kTypingWordsPerMinute, less the speaking time, never below zero.
  // At 40 wpm, 6 words take 9 s to type; spoken in 3 s, that saves 6 s. wpm for the same words is
  // 6 / (3 / 60) = 120, and zero seconds gives 0.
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
  // per_day is a map, so dailyActivity comes out oldest date first. time_saved sums each day's
  // floored figure, so a day with negative saving adds zero instead of offsetting another day. The
  // average wpm uses the totals instead.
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
      // Gives round(100 v / (v + scale)), clamped to 0..99. An average of 120 wpm against scale
      // 120 gives 50 and topPercent 50. A value of 0 gives percentile 0 and topPercent 100, and
      // topPercent never falls below 1.
      const auto percentile = std::clamp(std::round(100.0 * value / (value + scale)), 0.0, 99.0);
      return Json{{"percentile", percentile}, {"topPercent", std::max(1.0, 100.0 - percentile)}};
    };
    stats["comparison"] = Json{{"wpm", rank(average_wpm, 120.0)}, {"timeSaved", rank(time_saved, 3600.0)}};
  }
  send_json(res, 200, Json{{"success", true}, {"data", stats}});
}

// Deletes the caller's account. Sessions are marked ended rather than removed, so their access
// tokens now get Session ended and their refresh tokens session_not_found in auth_token. The
// user's data, tickets and users record are removed, so a later sign-in with the same address gets
// a new user id.
void DevService::Impl::api_delete_me(const httplib::Request&, const std::string& user_id, const HeaderList&,
                                     const std::string&, httplib::Response& res) {
  std::lock_guard lock(mutex);
  for (auto& [id, s] : sessions) {
    if (s.user_id == user_id) s.ended = true;
  }
  user_data.erase(user_id);
  std::erase_if(tickets, [&](const auto& t) { return t.second.user_id == user_id; });
  std::erase_if(users, [&](const auto& u) { return u.second.id == user_id; });
  send_json(res, 200, Json{{"success", true}});
}

}  // namespace ov::dev_service
