#pragma once
// The asset protocol: the pages and everything they load are served to the
// web views by path from an asset provider, under the application's own
// scheme ("orvane://localhost/<path>") or its web-scheme twin
// ("http://orvane.localhost/<path>").

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-webview/types.h"

namespace ov::webview {

inline constexpr std::string_view kAssetScheme = "orvane";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetWebHost = "orvane.localhost";

// "orvane://localhost" + path (path with its leading "/").
std::string asset_url(std::string_view path);

// Looks up an asset by its key: the path below the web folder with a leading
// "/" and forward slashes ("/build/renderer.js").
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual std::optional<Bytes> get(std::string_view key) const = 0;
};

// Serves the files of one folder. Keys that could leave the folder (a ".."
// segment, a backslash, a NUL, an empty segment) and files reached through a
// symbolic link that points outside it are not found.
class DirectoryAssets final : public AssetProvider {
 public:
  explicit DirectoryAssets(std::filesystem::path root);
  std::optional<Bytes> get(std::string_view key) const override;

 private:
  std::filesystem::path root_;
};

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  Bytes body;
};

// The key of a URL of the application's own content ("/" → "/index.html";
// query and fragment dropped; percent escapes decoded); none for other URLs.
std::optional<std::string> asset_key_for_url(std::string_view url);

// The content type of a key by its extension.
std::string_view asset_mime_type(std::string_view key);

// 200 with the bytes (HTML answers carry `csp` as Content-Security-Policy),
// 404 when the provider has no such asset or the URL is not ours.
AssetResponse serve_asset(const AssetProvider& provider, std::string_view url, std::string_view csp);

}  // namespace ov::webview
