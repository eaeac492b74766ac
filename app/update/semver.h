#pragma once
// Release versions (Semantic Versioning 2.0.0) and the rule that decides
// which release an update check offers.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::update {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+".
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  bool operator==(const Version&) const = default;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly as the standard writes it (no
// leading zeros in numbers, no empty identifiers); none otherwise.
std::optional<Version> parse_version(std::string_view text);
std::string to_string(const Version& version);

// Major, minor and patch; then a version without a pre-release part above one
// with it, pre-release identifiers compared as the standard prescribes; then
// build metadata identifier by identifier, the same way, as the last
// tie-break (so that only identical versions are equal).
std::strong_ordering compare(const Version& a, const Version& b);

enum class VersionRule {
  // Any release whose version differs from the running one.
  Different,
  // Only a release whose version is greater.
  Newer,
};

// The stable channel of a pre-release build (a hyphen in its version text)
// takes any other version; everything else only newer ones.
VersionRule version_rule(std::string_view running_version, bool stable_channel);

// Whether the rule offers `release` to a build running `running`.
bool offers(VersionRule rule, const Version& running, const Version& release);

}  // namespace orvane::update
