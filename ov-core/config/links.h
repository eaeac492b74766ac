#pragma once
// Which links the application may open outside itself.

#include <expected>
#include <string>
#include <string_view>

namespace ov::core::config {

// Success, or one of the failure texts "Invalid URL", "Only HTTPS URLs are
// allowed", "Domain not allowed", "Missing email recipient", "Email recipient
// not allowed". An https link passes for an allow-listed domain or any
// subdomain of one; a mail link only when every recipient (address part and
// to/cc/bcc query fields) is the support address.
std::expected<void, std::string> check_external_link(std::string_view url);

inline constexpr std::string_view kSupportEmail = "support@orvane.app";

}  // namespace ov::core::config
