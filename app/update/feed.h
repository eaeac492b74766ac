#pragma once
// The release feed and its package, as the release service publishes them.
//
// Feed: one JSON document per channel, served at
//   <release base>/orvane-latest.json   (stable)
//   <release base>/orvane-beta.json     (beta)
// An answer "204 No Content" means the channel has no release. Otherwise:
//   {
//     "version": "1.6.6",                       Semantic Versioning 2.0.0
//     "notes": "What changed",                  text, optional
//     "pub_date": "2025-06-01T12:00:00Z",       RFC 3339, optional
//     "platforms": {
//       "darwin-aarch64": {
//         "url": "https://.../Orvane-1.6.6.app.tar.gz",   https only
//         "signature": "<base64 of the minisign signature file>"
//       }
//     }
//   }
// Unknown members are ignored; this application reads only its own platform
// entry, "darwin-aarch64". A document of another shape is no release.
//
// Signature: a minisign signature (either form) of the package bytes, made
// with the release key. Its trusted comment holds tab-separated "name:value"
// fields, among them "version:<the feed's version>" (minisign's own
// "timestamp:" and "file:" may stand beside it); a signature whose version
// field is missing or names another version is refused.
//
// Package: a tar archive, optionally gzip-compressed, holding one top-level
// folder, the application bundle ("Orvane.app/"), with
// "Contents/MacOS/<executable>" inside. Entries are folders, regular files
// and symbolic links whose targets stay inside the bundle; nothing else.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/update/semver.h"

namespace orvane::update {

// The feed's entry for this platform.
inline constexpr std::string_view kPlatformKey = "darwin-aarch64";
// The feed file's fixed prefix and the words of the two channels.
inline constexpr std::string_view kFeedPrefix = "orvane";

struct Release {
  std::string version_text;
  Version version;
  std::string notes;
  std::string pub_date;
  std::string url;
  // The base64 of the minisign signature file, as the feed gives it.
  std::string signature;
};

// "<base>/orvane-latest.json" or "<base>/orvane-beta.json".
std::string feed_url(std::string_view release_base, bool stable_channel);

// The release a feed document announces for this platform; the failure text
// says what is missing.
std::expected<Release, std::string> parse_feed(std::string_view document);

// The "version:" field of a trusted comment; none when it has none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace orvane::update
