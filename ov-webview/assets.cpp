/*
 * Answers requests from the embedded table in three steps: asset_path_of_url admits only the
 * application's own origin and yields the still-encoded path, lookup_asset normalizes it, tries
 * candidate keys and decompresses the hit, and serve_asset turns that into status, headers and
 * body. For an HTML answer under a non-empty policy, each nonce placeholder gets a fresh random
 * nonce, and complete_policy adds those nonces and the table's script hashes to the policy. The
 * content type comes from byte signatures first, then the extension.
 */
#include "ov-webview/assets.h"

#include <fmt/format.h>

#include <array>

#include "ov-core/text.h"
#include "ov-core/unicode.h"
#include "ov-core/url.h"

namespace ov::webview {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

// False when the content is too short, so a short file is never read past its end; the offset-4
// check of "ftyp" needs 8 bytes. Each char is cast to uint8_t because char may be signed, and
// signature bytes above 0x7F would then never equal the content's.
bool bytes_start_with(std::span<const uint8_t> content, size_t offset, std::string_view signature) {
  if (content.size() < offset + signature.size()) return false;
  return std::equal(signature.begin(), signature.end(), content.begin() + offset,
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// The first match wins; an empty view tells the caller to try the extension.
std::string_view mime_by_signature(std::span<const uint8_t> c) {
  using namespace std::string_view_literals;
  if (bytes_start_with(c, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (bytes_start_with(c, 0, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (bytes_start_with(c, 0, "RIFF") && bytes_start_with(c, 8, "WEBP")) return "image/webp";
  if (bytes_start_with(c, 0, "wOFF") || bytes_start_with(c, 0, "wOF2")) return "application/font-woff";
  if (bytes_start_with(c, 0, "\x1A\x45\xDF\xA3"sv)) return "video/webm";
  if (bytes_start_with(c, 4, "ftyp")) return "video/mp4";
  return {};
}

// Looks only at the last path segment and ignores case, so "/X.CSS" is text/css while "/a.js/x"
// has no type.
std::string_view mime_by_extension(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".woff2", "application/font-woff"},
      {".woff", "application/font-woff"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
      {".txt", "text/plain"},
      {".json", "application/json"},
  };
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  for (const auto& [ext, type] : kTypes) {
    // The strict > keeps a name that is only an extension, such as ".js", from matching.
    if (name.size() > ext.size() && core::unicode::ascii_iequals(name.substr(name.size() - ext.size()), ext))
      return type;
  }
  return {};
}

// A nonce: 128 random bits as hexadecimal (a valid base64 value for a policy).
std::optional<std::string> make_nonce(const core::RandomSource& random) {
  std::array<uint8_t, 16> bytes{};
  if (!random || !random(bytes)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two zero-padded hex digits per byte: 16 bytes give a 32-character nonce.
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Splits "a b; c d" into trimmed directives, empty ones dropped.
std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  size_t start = 0;
  // Looping while start <= size also handles the text after the last ';'; start then becomes size
  // + 1. "a;;b ;" gives "a" and "b", and an empty policy gives nothing.
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    if (!d.empty()) out.emplace_back(d);
    start = end + 1;
  }
  return out;
}

std::string_view directive_name(std::string_view directive) {
  return directive.substr(0, directive.find_first_of(" \t"));
}

}  // namespace

std::string asset_url(std::string_view path) { return fmt::format("{}://{}{}", kAssetScheme, kAssetHost, path); }

std::optional<std::string> asset_path_of_url(std::string_view url, PageOrigins origins) {
  auto parsed = core::parse_url(url);
  // A user name, password, explicit port, opaque path ("orvane:localhost/x") or missing host
  // rejects the URL before its origin is compared.
  if (!parsed || !parsed->username.empty() || !parsed->password.empty() || parsed->port || parsed->has_opaque_path ||
      !parsed->host) {
    return std::nullopt;
  }
  // Both are compared exactly as parsed; per the tests, "ORVANE" and an upper-case http host pass,
  // but the own host "LOCALHOST" does not.
  const bool own = parsed->scheme == kAssetScheme && *parsed->host == kAssetHost;
  const bool web = origins == PageOrigins::OwnSchemeAndWebHost && parsed->scheme == "http" &&
                   *parsed->host == kAssetWebHost;
  if (!own && !web) return std::nullopt;
  return parsed->path();
}

bool is_own_page(std::string_view url, PageOrigins origins) { return asset_path_of_url(url, origins).has_value(); }

std::string_view asset_mime_type(std::string_view key, std::span<const uint8_t> content) {
  if (auto type = mime_by_signature(content); !type.empty()) return type;
  if (auto type = mime_by_extension(key); !type.empty()) return type;
  return kOctetStream;
}

std::string complete_policy(std::string_view policy, std::span<const std::string> script_sources,
                            std::span<const std::string> style_sources) {
  auto directives = split_directives(policy);
  auto add = [&](std::string_view name, std::span<const std::string> sources) {
    // No sources leave the policy unchanged; no directive is created.
    if (sources.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const std::string& d) { return core::unicode::ascii_iequals(directive_name(d), name); });
    if (it == directives.end()) {
      // Without the directive the sources of default-src apply; keep them.
      auto fallback = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
        return core::unicode::ascii_iequals(directive_name(d), "default-src");
      });
      std::string created(name);
      // The text after default-src's name keeps its leading space: "default-src 'self' data:"
      // yields "script-src 'self' data:".
      if (fallback != directives.end()) created += fallback->substr(directive_name(*fallback).size());
      directives.push_back(std::move(created));
      // Taken again because push_back may have moved the elements.
      it = directives.end() - 1;
    }
    for (const auto& source : sources) *it += " " + source;
  };
  add("script-src", script_sources);
  add("style-src", style_sources);
  // Rejoining with "; " normalizes separators: "a;b ;" comes out as "a; b".
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::expected<AssetAnswer, AssetError> lookup_asset(const EmbeddedAssets& assets, std::string_view path,
                                                    std::string_view policy, const core::RandomSource& random) {
  const std::string_view requested = path;
  // Only one slash goes: "/docs//" becomes "/docs/", which has no key.
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding allocates only for a path that has escapes or broken UTF-8.
  std::string decoded;
  // decoded owns what path views from here on, hence its outer scope. "%2F" decodes to "/", and
  // invalid sequences are replaced, so "/caf%E9.txt" names no key.
  if (path.find('%') != std::string_view::npos) {
    decoded = core::unicode::to_valid_utf8(core::percent_decode(path));
    path = decoded;
  } else if (!core::is_valid_utf8(path)) {
    decoded = core::unicode::to_valid_utf8(path);
    path = decoded;
  }
  // Removing the leading "/" lets each candidate add exactly one, so "build/renderer.js" and
  // "/build/renderer.js" match alike.
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.remove_prefix(1);
  }

  // ".." is never resolved, only kept in a key the table lacks. "/guide" tries "/guide" and
  // "/guide.html", then finds "/guide/index.html".
  const WebAsset* entry = assets.table.find({"/", path});
  if (!entry) entry = assets.table.find({"/", path, ".html"});
  if (!entry) entry = assets.table.find({"/", path, "/index.html"});
  if (!entry) entry = assets.table.find("/index.html");
  if (!entry) {
    return std::unexpected(AssetError{AssetError::Kind::NotFound, fmt::format("asset not found: {}", requested)});
  }

  auto body = brotli_decompress(entry->data, entry->plain_size);
  if (!body) {
    return std::unexpected(AssetError{AssetError::Kind::Corrupt, fmt::format("{}: {}", entry->key, body.error())});
  }
  // key views the table's entry key and lives as long as the table.
  AssetAnswer answer{.key = entry->key, .body = std::move(*body), .mime = {}, .csp = std::nullopt};
  answer.mime = asset_mime_type(entry->key, answer.body);

  // HTML is judged by the answering key, so the main-page fallback carries the policy; with an
  // empty policy the body goes out as decompressed.
  if (entry->key.ends_with(".html") && !policy.empty()) {
    std::string text = core::unicode::to_valid_utf8(
        std::string_view(reinterpret_cast<const char*>(answer.body.data()), answer.body.size()));
    std::vector<std::string> script_sources;
    std::vector<std::string> style_sources;
    std::string page;
    page.reserve(text.size());
    size_t pos = 0;
    for (;;) {
      const size_t script = text.find(kScriptNoncePlaceholder, pos);
      const size_t style = text.find(kStyleNoncePlaceholder, pos);
      // An absent placeholder gives npos, the largest value, so min picks the other; both absent
      // end the loop.
      const size_t at = std::min(script, style);
      if (at == std::string::npos) break;
      auto nonce = make_nonce(random);
      // One failed nonce fails the whole answer; no page goes out partly filled.
      if (!nonce) return std::unexpected(AssetError{AssetError::Kind::NoNonce, "could not make a nonce"});
      page.append(text, pos, at - pos);
      page += *nonce;
      const bool is_script = at == script;
      (is_script ? script_sources : style_sources).push_back(fmt::format("'nonce-{}'", *nonce));
      pos = at + (is_script ? kScriptNoncePlaceholder : kStyleNoncePlaceholder).size();
    }
    page.append(text, pos);
    script_sources.insert(script_sources.end(), assets.script_hashes.begin(), assets.script_hashes.end());
    answer.csp = complete_policy(policy, script_sources, style_sources);
    answer.body.assign(page.begin(), page.end());
  }
  return answer;
}

AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view url, std::string_view policy,
                          PageOrigins origins) {
  AssetResponse response;
  auto path = asset_path_of_url(url, origins);
  // A foreign URL becomes a NotFound error here, taking the same 404 path as a missing asset.
  auto answer = path ? lookup_asset(assets, *path, policy)
                     : std::unexpected(AssetError{AssetError::Kind::NotFound, "not an asset URL"});
  if (!answer) {
    response.status = answer.error().kind == AssetError::Kind::NotFound ? 404 : 500;
    response.mime = "text/plain";
    response.headers.emplace_back("Content-Type", response.mime);
    response.body.assign(answer.error().text.begin(), answer.error().text.end());
    return response;
  }
  response.mime = std::string(answer->mime);
  response.headers.emplace_back("Content-Type", response.mime);
  if (answer->csp) response.headers.emplace_back("Content-Security-Policy", *answer->csp);
  response.body = std::move(answer->body);
  return response;
}

}  // namespace ov::webview
