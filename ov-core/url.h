#pragma once
// Absolute URL parsing as browsers do it (the WHATWG URL Standard's basic
// parser without a base URL): tabs and newlines are removed, leading and
// trailing controls and spaces stripped, backslashes count as slashes in
// special schemes, hosts go through IDNA (UTS #46) and IPv4/IPv6 parsing.
// Used where the core must judge a URL exactly as the web pages' engine would.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::core {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised; IPv6 in brackets; absent for no host
  std::optional<uint16_t> port;     // absent when missing or the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;                 // when has_opaque_path
  std::vector<std::string> path_segments;  // otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool is_special() const;
  // The serialised path: the opaque path, or "/" before each segment.
  std::string path() const;
  std::string href() const;
  // The ASCII serialisation of the URL's origin: "scheme://host[:port]" for
  // http(s), ws(s) and ftp (and blob: URLs of those), "null" otherwise.
  std::string origin() const;
};

// Parses an absolute URL; none when the standard's parser returns failure.
std::optional<Url> parse_url(std::string_view input);

// Whether `text` begins with a scheme and its ":" (an ASCII letter, then ASCII
// letters, digits, "+", "-" or "."), whatever the process locale says.
bool starts_with_url_scheme(std::string_view text);

// Decodes "%XX" escapes into bytes; other bytes, stray "%" included, are kept.
std::string percent_decode(std::string_view text);

}  // namespace ov::core
