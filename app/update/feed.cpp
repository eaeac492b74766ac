/*
 * Turns a release base and channel into the feed's address, reads a feed document into a Release
 * for this platform, and picks the version field out of a signature's trusted comment. parse_feed
 * checks the document in a fixed order and returns at the first missing or malformed part, with a
 * text naming it. Only the version, the platform entry's url and its signature are required. The
 * url must parse with the https scheme.
 */
#include "app/update/feed.h"

#include <fmt/format.h>

#include "ov-core/json.h"
#include "ov-core/text.h"
#include "ov-core/url.h"

namespace orvane::update {

namespace json = ov::core::json;

std::string feed_url(std::string_view release_base, bool stable_channel) {
  return fmt::format("{}/{}-{}.json", ov::core::strip_trailing_slashes(release_base), kFeedPrefix,
                     stable_channel ? "latest" : "beta");
}

std::expected<Release, std::string> parse_feed(std::string_view document) {
  auto parsed = json::parse_document(document);
  if (!parsed) return std::unexpected("not JSON: " + parsed.error());
  const json::Json& feed = *parsed;
  if (!feed.is_object()) return std::unexpected("not an object");

  Release release;
  // The version must be present as a string and parse as a semantic version. Its text is kept
  // exactly as given, beside the parsed form.
  const std::string* version = json::string_member(feed, "version");
  if (!version) return std::unexpected("no version");
  auto parsed_version = parse_version(*version);
  if (!parsed_version) return std::unexpected("version is not a semantic version");
  release.version_text = *version;
  release.version = std::move(*parsed_version);
  // Notes and date are optional: when string_member yields none, the field stays empty and the
  // parse goes on.
  if (const std::string* notes = json::string_member(feed, "notes")) release.notes = *notes;
  if (const std::string* date = json::string_member(feed, "pub_date")) release.pub_date = *date;

  const json::Json* platforms = json::member(feed, "platforms");
  // A missing "platforms" member and a platforms value without this platform's key both end in the
  // same "no darwin-aarch64 entry" failure. Other platforms' entries are never looked at.
  const json::Json* entry = platforms ? json::member(*platforms, kPlatformKey) : nullptr;
  if (!entry) return std::unexpected(fmt::format("no {} entry", kPlatformKey));
  const std::string* url = json::string_member(*entry, "url");
  const std::string* signature = json::string_member(*entry, "signature");
  if (!url || !signature) return std::unexpected("platform entry without url or signature");
  // The package is verified, but its address is no less a download than the feed's.
  auto package_url = ov::core::parse_url(*url);
  if (!package_url || package_url->scheme != "https") return std::unexpected("package url is not https");
  // The stored address is the parsed URL's written form (href), not the feed's spelling.
  release.url = package_url->href();
  // Read when the package is verified: a bad one fails the download, not the check.
  release.signature = *signature;
  return release;
}

// Walks the tab-separated fields from the left and returns the rest of the first field that starts
// with "version:". A field that only contains it later does not count, so "file:version:1.6.6"
// gives none, while "version:" alone gives an empty string.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    const size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    // The last field has been checked and none matched.
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace orvane::update
