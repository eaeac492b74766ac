/*
 * Parses, prints and orders Semantic Versioning strings and decides whether a release is offered.
 * parse_version cuts the text at the first '+', then at the first '-', and reads the three numbers
 * and two identifier lists. to_string joins those fields back, so an accepted text prints exactly
 * as it was read. compare ranks the numbers, then pre-release presence, then both identifier lists
 * through compare_identifiers; version_rule and offers build the update decision on it.
 */
#include "app/update/semver.h"

#include <algorithm>

namespace orvane::update {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// At most 19 digits, so the largest accepted value, nineteen nines, stays below 2^64 and the loop
// cannot overflow; twenty digits are refused. A lone "0" passes, "01" does not.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0') || s.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) value = value * 10 + uint64_t(c - '0');
  return value;
}

// Every identifier must be non-empty and use only digits, letters and '-', so "a..b", a trailing
// dot or nothing after "-" or "+" fail. Only pre-release parts refuse an all-digit identifier with
// a leading zero; build parts keep "007".
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// An all-zero run such as "000" becomes "0", so it compares as the value zero.
std::string_view without_leading_zeros(std::string_view digits) {
  const size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "." : "") + ids[i];
  return out;
}

// Numeric identifiers compare as numbers and rank below alphanumeric ones,
// which compare in ASCII order; a shorter list that is a prefix ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool na = all_digits(a[i]);
    const bool nb = all_digits(b[i]);
    if (na && nb) {
      // By value: build metadata may keep leading zeros ("01"), so the digits
      // after them decide, a longer run of them being the larger number.
      const std::string_view da = without_leading_zeros(a[i]);
      const std::string_view db = without_leading_zeros(b[i]);
      // With zeros gone, more digits means a larger value: "10" beats "9" (from "009") on length,
      // and equal lengths fall back to character order.
      if (auto c = da.size() <=> db.size(); c != 0) return c;
      if (auto c = da <=> db; c != 0) return c;
      // Equal values spelt differently ("01" and "1") still differ, so that
      // only identical versions are equal.
      if (auto c = a[i] <=> b[i]; c != 0) return c;
    } else if (na != nb) {
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // Build metadata is cut off first, so a '-' inside it never starts a pre-release; later hyphens
  // stay in the pre-release ("1.0.0-x-y.0" gives "x-y.0").
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const size_t minus = core.find('-'); minus != std::string_view::npos) {
    pre = core.substr(minus + 1);
    core = core.substr(0, minus);
    has_pre = true;
  }
  Version v;
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(core.substr(0, dot));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::nullopt;
    v.pre_release = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::string to_string(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre_release.empty()) out += "-" + join(v.pre_release);
  if (!v.build.empty()) out += "+" + join(v.build);
  return out;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  const bool pa = !a.pre_release.empty();
  const bool pb = !b.pre_release.empty();
  if (pa != pb) return pa ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  return compare_identifiers(a.build, b.build);
}

// A hyphen anywhere in the text counts, including one in build metadata after '+'.
VersionRule version_rule(std::string_view running_version, bool stable_channel) {
  return stable_channel && running_version.find('-') != std::string_view::npos ? VersionRule::Different
                                                                               : VersionRule::Newer;
}

// Running "1.7.0-beta.1" on stable gets Different, and "1.6.5" orders below it, which is nonzero,
// so it is offered; under Newer only a greater order counts.
bool offers(VersionRule rule, const Version& running, const Version& release) {
  const auto order = compare(release, running);
  return rule == VersionRule::Different ? order != 0 : order > 0;
}

}  // namespace orvane::update
