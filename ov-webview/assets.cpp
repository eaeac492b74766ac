#include "ov-webview/assets.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "ov-core/url.h"

namespace ov::webview {
namespace {

bool key_is_safe(std::string_view key) {
  if (!key.starts_with('/') || key.size() < 2) return false;
  if (key.find('\0') != std::string_view::npos || key.find('\\') != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= key.size()) {
    size_t end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view segment = key.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string asset_url(std::string_view path) { return fmt::format("{}://{}{}", kAssetScheme, kAssetHost, path); }

DirectoryAssets::DirectoryAssets(std::filesystem::path root) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(root, ec);
  root_ = ec ? std::move(root) : std::move(canonical);
}

std::optional<Bytes> DirectoryAssets::get(std::string_view key) const {
  if (!key_is_safe(key)) return std::nullopt;
  std::error_code ec;
  auto path = std::filesystem::canonical(root_ / std::filesystem::path(key.substr(1)), ec);
  if (ec) return std::nullopt;
  // A symbolic link inside the folder must not lead out of it.
  auto rel = path.lexically_relative(root_);
  if (rel.empty() || rel.native().starts_with("..")) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> asset_key_for_url(std::string_view url) {
  std::string_view rest;
  const std::string own = fmt::format("{}://{}", kAssetScheme, kAssetHost);
  const std::string web = fmt::format("http://{}", kAssetWebHost);
  if (url.starts_with(own)) {
    rest = url.substr(own.size());
  } else if (url.starts_with(web)) {
    rest = url.substr(web.size());
  } else {
    return std::nullopt;
  }
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (rest.empty() || rest == "/") return std::string("/index.html");
  return core::percent_decode(rest);
}

std::string_view asset_mime_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".webp", "image/webp"},    {".jpg", "image/jpeg"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".webm", "video/webm"},    {".mp4", "video/mp4"},  {".txt", "text/plain"},
      {".json", "application/json"}};
  for (const auto& [ext, type] : kTypes) {
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

AssetResponse serve_asset(const AssetProvider& provider, std::string_view url, std::string_view csp) {
  AssetResponse response;
  auto key = asset_key_for_url(url);
  std::optional<Bytes> bytes = key ? provider.get(*key) : std::nullopt;
  if (!bytes) {
    response.status = 404;
    response.mime = "text/plain";
    return response;
  }
  response.mime = std::string(asset_mime_type(*key));
  response.headers.emplace_back("Content-Type", response.mime);
  if (response.mime == "text/html" && !csp.empty()) {
    response.headers.emplace_back("Content-Security-Policy", std::string(csp));
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace ov::webview
