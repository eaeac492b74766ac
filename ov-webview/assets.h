#pragma once
// The asset protocol: the pages and everything they load are answered from
// the embedded asset table (asset_table.h) by path, under the application's
// own scheme ("orvane://localhost/<path>") and, on a backend whose engine maps
// custom schemes to web ones, under its web-scheme twin
// ("http://orvane.localhost/<path>"). Nothing is read from disk. A backend
// serves one request through Application::serve_asset(url).

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-core/uuid.h"
#include "ov-webview/asset_table.h"
#include "ov-webview/types.h"

namespace ov::webview {

inline constexpr std::string_view kAssetScheme = "orvane";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetWebHost = "orvane.localhost";

// Tokens a page may carry where it wants a script or style nonce: each one is
// replaced by a fresh nonce, which the page's policy then allows.
inline constexpr std::string_view kScriptNoncePlaceholder = "__OV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__OV_STYLE_NONCE__";

// "orvane://localhost" + path (path with its leading "/").
std::string asset_url(std::string_view path);

// Where a backend serves the embedded pages. The web-scheme twin names a host
// that any local process can answer (the engine resolves *.localhost to the
// loopback address), so it counts only on a backend that serves it itself.
enum class PageOrigins { OwnScheme, OwnSchemeAndWebHost };

// The path of a URL of the application's own content, still percent-encoded,
// without query and fragment ("" for the bare origin); none for other URLs.
// This is the one definition of "the application's own page": the URL, parsed
// as the engine parses it, has exactly the asset scheme and host, or (with
// `origins` allowing it) "http" and the web host, with no port of its own and
// no user name or password.
std::optional<std::string> asset_path_of_url(std::string_view url, PageOrigins origins);

// Whether `url` is one of the application's own pages (see asset_path_of_url).
bool is_own_page(std::string_view url, PageOrigins origins);

// One answer of the lookup.
struct AssetAnswer {
  // The key that answered ("/index.html" for an unlisted path).
  std::string_view key;
  Bytes body;
  std::string_view mime;
  // The completed policy; HTML answers only, and only when the application
  // has one.
  std::optional<std::string> csp;
};

struct AssetError {
  enum class Kind { NotFound, Corrupt, NoNonce };
  Kind kind;
  std::string text;
};

// Looks a request path up (query and fragment already removed): one trailing
// "/" is dropped, the path is percent-decoded (invalid UTF-8 replaced), the
// empty path is "index.html"; then the key "/" + path, path + ".html",
// path + "/index.html" and "index.html" are tried in that order. The first
// hit is decompressed; an HTML answer gets `policy` (empty: none) completed
// with fresh nonces for its placeholders and the table's script hashes.
// Fails with "asset not found: <path>" when no candidate exists, when a
// stream does not decompress (a build fault) and when no nonce can be made.
std::expected<AssetAnswer, AssetError> lookup_asset(const EmbeddedAssets& assets, std::string_view path,
                                                    std::string_view policy,
                                                    const core::RandomSource& random = core::system_random_source());

// The policy with `script_sources` added to "script-src" and `style_sources`
// to "style-src" (each directive added when the policy lacks it, starting
// from the sources of "default-src").
std::string complete_policy(std::string_view policy, std::span<const std::string> script_sources,
                            std::span<const std::string> style_sources);

// The content type: from the content's signature where the format has one,
// else from the key's extension; "application/octet-stream" otherwise.
std::string_view asset_mime_type(std::string_view key, std::span<const uint8_t> content);

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// An HTTP-style answer for a URL: 200 with Content-Type (and
// Content-Security-Policy on HTML answers), 404 for a URL that is not ours
// (as `origins` says) or a path with no answer, 500 when an entry does not
// decompress.
AssetResponse serve_asset(const EmbeddedAssets& assets, std::string_view url, std::string_view policy,
                          PageOrigins origins = PageOrigins::OwnScheme);

}  // namespace ov::webview
