#pragma once
// The signed-in session and its account, their stored text form and the
// account's JSON form for the pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ov-core/json.h"

namespace ov::backend {

struct User {
  std::string id;
  std::string email;
  std::string created_at;
  std::string updated_at;
  bool operator==(const User&) const = default;
};

struct Session {
  std::string access_token;
  std::string refresh_token;
  // Unix seconds; 0 when the service gave no expiry.
  int64_t expires_at = 0;
  User user;
  bool operator==(const Session&) const = default;
};

// JSON string literal: quotation mark and reverse solidus escaped, control
// characters as \b \t \n \f \r or \u00xx, other characters unchanged.
std::string json_quote(std::string_view text);

// The stored form: one compact object {access_token, refresh_token,
// expires_at, user{id, email, created_at, updated_at}} in this order.
std::string session_to_text(const Session& session);
// Reads the stored form strictly: every member present once with its type,
// expires_at an integer in the signed 64-bit range, nothing after the object.
// Unknown members are ignored.
std::optional<Session> session_from_text(std::string_view text);
std::optional<User> user_from_json_text(std::string_view text);

// {"id":…,"email":…,"created_at":…,"updated_at":…}, compact.
std::string serialize_user(const User& user);
core::json::Json user_to_json(const User& user);

// Parses JSON text, failing when an object at `max_depth` or above (the
// outermost object is depth 1; 0 means every depth) repeats a member name.
std::optional<core::json::Json> parse_json_unique_members(std::string_view text, int max_depth = 0);

}  // namespace ov::backend
