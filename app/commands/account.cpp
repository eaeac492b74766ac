// Account commands of the main page that ask the API server on the signed-in
// user's behalf: the how-did-you-hear survey and the usage statistics. None
// sends anything while nobody is signed in.

#include <fmt/ranges.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "app/commands/registry.h"
#include "ov-backend/api.h"
#include "ov-backend/auth.h"

namespace orvane::commands {
namespace {

namespace backend = ov::backend;
namespace json = ov::core::json;

// The decoded usage query: `days` is required and must fit in 32 bits; an empty `include` leaves
// the include pair out of the request.
struct UsageStatsQuery {
  uint32_t days = 0;
  std::vector<std::string> include;
};

// Floats are checked before the general number test so that 2.5 reads "floating point" and 2 reads
// "integer"; objects and any other kind fall through to "map".
std::string_view type_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_float()) return "floating point";
  if (value.is_number()) return "integer";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  return "map";
}

// Accepts a non-negative whole number up to the u32 maximum, given as an integer or as a float: 30
// and 30.0 give 30, while 30.5, -1 and 4294967296 are refused with a text naming the value's type
// and its compact JSON.
std::expected<uint32_t, std::string> decode_days(const Json& value) {
  const auto refused = [&] {
    return std::unexpected(
        fmt::format("invalid value for field `days`: {} {}, expected u32", type_name(value), json::compact(value)));
  };
  if (value.is_number_unsigned()) {
    const auto n = value.get<uint64_t>();
    if (n > std::numeric_limits<uint32_t>::max()) return refused();
    return static_cast<uint32_t>(n);
  }
  if (value.is_number_integer()) return refused();  // negative
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The negated range test also refuses NaN, since every comparison with NaN is false; 1e10
    // fails the range and 2.5 fails the trunc check.
    if (!(d >= 0 && d <= std::numeric_limits<uint32_t>::max()) || std::trunc(d) != d) return refused();
    return static_cast<uint32_t>(d);
  }
  return refused();
}

// Needs an array whose items are all strings; the first non-string item refuses the whole list,
// and an empty array gives an empty list.
std::expected<std::vector<std::string>, std::string> decode_include(const Json& value) {
  const auto refused = [&] {
    return std::unexpected(
        fmt::format("invalid type for field `include`: {}, expected a sequence of strings", type_name(value)));
  };
  if (!value.is_array()) return refused();
  std::vector<std::string> names;
  names.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return refused();
    names.push_back(item.get<std::string>());
  }
  return names;
}

// An object {days, include?} (other keys ignored) or an array [days, include?].
std::expected<UsageStatsQuery, std::string> decode_usage_query(const Json& value) {
  const Json* days = nullptr;
  const Json* include = nullptr;
  if (value.is_object()) {
    days = json::member(value, "days");
    if (!days) return std::unexpected(std::string("missing field `days`"));
    include = json::member(value, "include");
  } else if (value.is_array()) {
    // The array form takes one or two items, so [] and [7, ["a"], 0] are refused with their
    // length.
    if (value.empty() || value.size() > 2) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct UsageStatsQuery with 1 or 2 elements", value.size()));
    }
    days = &value[0];
    if (value.size() == 2) include = &value[1];
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct UsageStatsQuery", type_name(value)));
  }
  UsageStatsQuery query;
  auto n = decode_days(*days);
  if (!n) return std::unexpected(n.error());
  query.days = *n;
  // When `include` is absent, including a one-item array, the query keeps an empty list.
  if (include) {
    auto names = decode_include(*include);
    if (!names) return std::unexpected(names.error());
    query.include = std::move(*names);
  }
  return query;
}

// The pairs in order: days, then include (comma-joined) when not empty.
std::vector<std::pair<std::string, std::string>> usage_query_pairs(const UsageStatsQuery& query) {
  // `days` always comes first: days 7 with include ["a","b"] gives days=7 then include=a,b, while
  // an empty include gives only days=7.
  std::vector<std::pair<std::string, std::string>> pairs{{"days", std::to_string(query.days)}};
  if (!query.include.empty()) pairs.emplace_back("include", fmt::format("{}", fmt::join(query.include, ",")));
  return pairs;
}

bool signed_in(App& app) { return backend::is_signed_in(app.auth()); }

// While signed out, the answer is false and no request is made; otherwise it is true only when the
// answer's `success` and `ask` are both exactly true.
CommandResult get_heard_from_ask(App& app, const Json&) {
  if (!signed_in(app)) return Json(false);
  auto answer = backend::api_request(*app.backend, backend::ApiRequest::to(backend::endpoints::kGetHeardFrom));
  // Any failure just means the question is not asked.
  return Json(answer && json::bool_member(*answer, "success") == true && json::bool_member(*answer, "ask") == true);
}

// Arguments are checked before the sign-in state, so a malformed call is an error even while
// signed out; a signed-out call with valid arguments answers false.
CommandResult save_heard_from(App& app, const Json& args) {
  auto source = required_arg<std::string>("save_heard_from", args, "source");
  if (!source) return std::unexpected(source.error());
  auto detail = optional_arg<std::string>("save_heard_from", args, "detail");
  if (!detail) return std::unexpected(detail.error());
  if (!signed_in(app)) return Json(false);
  Json body{{"source", std::move(*source)}};
  // An empty `detail` is treated like a missing one and is left out of the body.
  if (*detail && !(*detail)->empty()) body["detail"] = std::move(**detail);
  auto request = backend::ApiRequest::to(backend::endpoints::kPutHeardFrom);
  request.body = std::move(body);
  // True whenever the request succeeds, whatever the answer body contains.
  return Json(backend::api_request(*app.backend, request).has_value());
}

CommandResult get_usage_stats(App& app, const Json& args) {
  auto it = args.find("query");
  if (it == args.end()) {
    return std::unexpected(
        invalid_argument_text("get_usage_stats", "query", "command get_usage_stats missing required key query"));
  }
  auto query = decode_usage_query(*it);
  if (!query) return std::unexpected(invalid_argument_text("get_usage_stats", "query", query.error()));
  // Unlike the other two commands, a signed-out call here is an error carrying the session-expired
  // text, and it is reported only after the query has decoded.
  if (!signed_in(app)) return std::unexpected(std::string(backend::kSessionExpiredText));
  auto request = backend::ApiRequest::to(backend::endpoints::kUsage);
  request.query = usage_query_pairs(*query);
  auto answer = backend::api_request(*app.backend, request);
  // Request failures and unreadable answers reach the page as error text rather than as a false
  // value.
  if (!answer) return std::unexpected(backend::api_error_text(answer.error()));
  auto stats = backend::read_usage_answer(*answer);
  if (!stats) return std::unexpected(std::move(stats.error()));
  return std::move(*stats);
}

}  // namespace

void register_account_commands(Registry& registry) {
  // Commands with no listed arguments are registered without `.args`; the names in `.args` match
  // the keys their bodies read.
  registry.add(Command{.name = "get_heard_from_ask", .body = get_heard_from_ask});
  registry.add(Command{.name = "save_heard_from", .args = {"source", "detail"}, .body = save_heard_from});
  registry.add(Command{.name = "get_usage_stats", .args = {"query"}, .body = get_usage_stats});
}

}  // namespace orvane::commands
