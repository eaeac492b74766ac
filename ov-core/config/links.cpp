#include "ov-core/config/links.h"

#include <array>

#include "ov-core/config/rules.h"
#include "ov-core/text.h"
#include "ov-core/url.h"
#include "ov-core/unicode.h"

namespace ov::core::config {

namespace {

// The product's site, its community chat, its video channel and the two
// social networks whose share pages the app opens (one under its old name).
constexpr std::array<std::string_view, 9> kAllowedDomains = {
    "orvane.app", "www.orvane.app", "discord.gg",  "discord.com",  "youtube.com",
    "youtu.be",   "x.com",          "twitter.com", "linkedin.com",
};

using Fail = std::unexpected<std::string>;

bool domain_allowed(std::string_view host) {
  for (auto domain : kAllowedDomains) {
    if (host == domain) return true;
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

using unicode::ascii_iequals;

// Splits at "," and adds each decoded, trimmed, lower-cased, non-empty piece.
// False when a piece does not decode to UTF-8.
bool add_recipients(std::string_view list, std::vector<std::string>& out) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string decoded = percent_decode(list.substr(start, comma - start));
    if (!is_valid_utf8(decoded)) return false;
    std::string piece = unicode::to_lower(trim_ecmascript_whitespace(decoded));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

}  // namespace

std::expected<void, std::string> check_external_link(std::string_view text) {
  const auto url = parse_url(text);
  if (!url) return Fail("Invalid URL");
  if (url->scheme == "mailto") {
    // Everything between "mailto:" and the query: an authority a mail client
    // might read as an address counts as part of the address text.
    std::string href = url->href();
    std::string_view address = std::string_view(href).substr(7);
    address = address.substr(0, address.find_first_of("?#"));
    std::vector<std::string> recipients;
    if (!add_recipients(address, recipients)) return Fail("Invalid URL");
    // Header fields can add recipients too; every one of them must pass.
    if (url->query) {
      std::string_view query = *url->query;
      size_t start = 0;
      for (;;) {
        const size_t amp = query.find('&', start);
        std::string_view field = query.substr(start, amp - start);
        const size_t eq = field.find('=');
        const std::string name = percent_decode(field.substr(0, eq));
        if (eq != std::string_view::npos &&
            (ascii_iequals(name, "to") || ascii_iequals(name, "cc") || ascii_iequals(name, "bcc"))) {
          if (!add_recipients(field.substr(eq + 1), recipients)) return Fail("Invalid URL");
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
      }
    }
    if (recipients.empty()) return Fail("Missing email recipient");
    for (const auto& r : recipients)
      if (r != kSupportEmail) return Fail("Email recipient not allowed");
    return {};
  }
  const std::string host = unicode::to_lower(url->host.value_or(""));
  if (url->scheme != "https") return Fail("Only HTTPS URLs are allowed");
  if (!domain_allowed(host)) return Fail("Domain not allowed");
  return {};
}

}  // namespace ov::core::config
