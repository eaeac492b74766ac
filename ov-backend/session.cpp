/*
 * Converts users and sessions to compact JSON text and back. Parsing goes through
 * parse_json_unique_members, with a depth of 1 for a user and 2 for a session, so that the nested
 * user object is covered too. Reading succeeds only when every field that string_member is asked
 * for is present, and expires_at is an integer that fits in int64_t. Any other input gives
 * nullopt.
 */
#include "ov-backend/session.h"

#include <limits>

namespace ov::backend {

using core::json::Json;

// Serializing the text as a JSON string value yields it quoted and escaped.
std::string json_quote(std::string_view text) { return core::json::compact(Json(std::string(text))); }

Json user_to_json(const User& user) {
  Json j = Json::object();
  j["id"] = user.id;
  j["email"] = user.email;
  j["created_at"] = user.created_at;
  j["updated_at"] = user.updated_at;
  return j;
}

std::string session_to_text(const Session& session) {
  Json j = Json::object();
  j["access_token"] = session.access_token;
  j["refresh_token"] = session.refresh_token;
  j["expires_at"] = session.expires_at;
  j["user"] = user_to_json(session.user);
  return core::json::compact(j);
}

std::string serialize_user(const User& user) { return core::json::compact(user_to_json(user)); }

std::optional<Json> parse_json_unique_members(std::string_view text, int max_depth) {
  // A max_depth of zero is turned into core::json::kMaxDepth.
  return core::json::parse(text, {.unique_keys_depth = max_depth == 0 ? core::json::kMaxDepth : max_depth});
}

namespace {

using core::json::member;
using core::json::string_member;

std::optional<User> user_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = string_member(j, "id");
  auto email = string_member(j, "email");
  auto created = string_member(j, "created_at");
  auto updated = string_member(j, "updated_at");
  // A missing member, or any member that string_member does not yield, rejects the whole user.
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
  // An unsigned value above the int64_t maximum, such as 2^63, is rejected rather than wrapped.
  // Signed integers, negative ones included, take the next branch, and any non-integer value, such
  // as 1.5, falls to nullopt.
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
