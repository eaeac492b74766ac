// The asset lookup takes request paths from the web views, which a page can
// make up. Whatever the bytes, a request is answered from the table (the main
// page when nothing else fits), never from outside it, and only HTML answers
// carry the policy. A URL counts as the application's own page only when it is
// the own scheme and host exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ov-webview/assets.h"

namespace {

using ov::webview::Bytes;

// What a URL parser trims from both ends: C0 controls and the space.
const std::string kOuter = [] {
  std::string out;
  for (char c = 0; c <= ' '; ++c) out += c;
  return out;
}();

const ov::webview::BuiltAssetTable& table() {
  static const ov::webview::BuiltAssetTable built = [] {
    auto bytes = [](std::string_view text) { return Bytes(text.begin(), text.end()); };
    return std::move(*ov::webview::BuiltAssetTable::build(
        {
            {"/index.html", bytes("<p>main __OV_SCRIPT_NONCE__</p>")},
            {"/guide/index.html", bytes("<p>guide</p>")},
            {"/docs.html", bytes("<p>docs</p>")},
            {"/build/renderer.js", bytes("run()")},
            {"/a b.css", bytes("x")},
            {"/art/x.png", bytes("\x89PNG\r\n\x1a\n")},
        },
        1));
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ov::webview::EmbeddedAssets assets{.table = table().table(), .script_hashes = {"'sha256-h'"}};
  constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'";

  auto answer = ov::webview::lookup_asset(assets, input, kPolicy);
  if (!answer) __builtin_trap();
  const ov::webview::WebAsset* entry = assets.table.find(answer->key);
  if (!entry || entry->key.data() != answer->key.data()) __builtin_trap();
  const bool html = answer->key.ends_with(".html");
  if (html != answer->csp.has_value()) __builtin_trap();
  if (html && answer->csp->find("'sha256-h'") == std::string::npos) __builtin_trap();
  if (!html && answer->body != ov::webview::brotli_decompress(entry->data, entry->plain_size)) __builtin_trap();

  using ov::webview::PageOrigins;
  const bool ours = ov::webview::is_own_page(input, PageOrigins::OwnScheme);
  const bool ours_with_web_host = ov::webview::is_own_page(input, PageOrigins::OwnSchemeAndWebHost);
  if (ov::webview::serve_asset(assets, input, kPolicy).status != (ours ? 200 : 404)) __builtin_trap();
  if (ov::webview::serve_asset(assets, input, kPolicy, PageOrigins::OwnSchemeAndWebHost).status !=
      (ours_with_web_host ? 200 : 404)) {
    __builtin_trap();
  }
  // Serving the web-scheme twin as well never takes an own page away.
  if (ours && !ours_with_web_host) __builtin_trap();
  // An own page is, read as the engine reads a URL (tabs and newlines dropped,
  // outer spaces and controls trimmed, the scheme in any case), the own scheme
  // and host exactly: no user, no port, no other host.
  if (ours) {
    std::string text;
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') text += c;
    const auto first = text.find_first_not_of(kOuter);
    const auto last = text.find_last_not_of(kOuter);
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    constexpr std::string_view kOrigin = "orvane://localhost";
    if (text.size() < kOrigin.size()) __builtin_trap();
    for (size_t i = 0; i < kOrigin.size(); ++i) {
      const char c = i < 6 && text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
      if (c != kOrigin[i]) __builtin_trap();
    }
    if (text.size() > kOrigin.size() && std::string_view("/?#").find(text[kOrigin.size()]) == std::string_view::npos) {
      __builtin_trap();
    }
  }
  return 0;
}
