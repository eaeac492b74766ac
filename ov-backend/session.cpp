#include "ov-backend/session.h"

#include <limits>
#include <set>
#include <vector>

namespace ov::backend {

using core::json::Json;

std::string json_quote(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string serialize_user(const User& user) {
  std::string out = "{\"id\":";
  out += json_quote(user.id);
  out += ",\"email\":";
  out += json_quote(user.email);
  out += ",\"created_at\":";
  out += json_quote(user.created_at);
  out += ",\"updated_at\":";
  out += json_quote(user.updated_at);
  out += '}';
  return out;
}

Json user_to_json(const User& user) {
  Json j = Json::object();
  j["id"] = user.id;
  j["email"] = user.email;
  j["created_at"] = user.created_at;
  j["updated_at"] = user.updated_at;
  return j;
}

std::string session_to_text(const Session& session) {
  std::string out = "{\"access_token\":";
  out += json_quote(session.access_token);
  out += ",\"refresh_token\":";
  out += json_quote(session.refresh_token);
  out += ",\"expires_at\":";
  out += std::to_string(session.expires_at);
  out += ",\"user\":";
  out += serialize_user(session.user);
  out += '}';
  return out;
}

std::optional<Json> parse_json_unique_members(std::string_view text, int max_depth) {
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && (max_depth == 0 || depth <= max_depth) &&
            !open.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  Json j = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (j.is_discarded() || duplicate) return std::nullopt;
  return j;
}

namespace {

const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& obj, const char* name) {
  const Json* m = member(obj, name);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<User> user_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = string_member(j, "id");
  auto email = string_member(j, "email");
  auto created = string_member(j, "created_at");
  auto updated = string_member(j, "updated_at");
  if (!id || !email || !created || !updated) return std::nullopt;
  return User{*id, *email, *created, *updated};
}

}  // namespace

std::optional<User> user_from_json_text(std::string_view text) {
  auto j = parse_json_unique_members(text, 1);
  if (!j) return std::nullopt;
  return user_from_json(*j);
}

std::optional<Session> session_from_text(std::string_view text) {
  auto j = parse_json_unique_members(text, 2);
  if (!j || !j->is_object()) return std::nullopt;
  auto access = string_member(*j, "access_token");
  auto refresh = string_member(*j, "refresh_token");
  const Json* expires = member(*j, "expires_at");
  const Json* user_json = member(*j, "user");
  if (!access || !refresh || !expires || !user_json) return std::nullopt;
  int64_t expires_at = 0;
  if (expires->is_number_unsigned()) {
    auto v = expires->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    expires_at = static_cast<int64_t>(v);
  } else if (expires->is_number_integer()) {
    expires_at = expires->get<int64_t>();
  } else {
    return std::nullopt;
  }
  auto user = user_from_json(*user_json);
  if (!user) return std::nullopt;
  return Session{*access, *refresh, expires_at, std::move(*user)};
}

}  // namespace ov::backend
