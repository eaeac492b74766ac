// The asset lookup takes request paths from the web views, which a page can
// make up. Whatever the bytes, a request is answered from the table (the main
// page when nothing else fits), never from outside it, and only HTML answers
// carry the policy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-webview/assets.h"

namespace {

using ov::webview::Bytes;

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

  const auto response = ov::webview::serve_asset(assets, input, kPolicy);
  const bool ours = ov::webview::asset_path_of_url(input).has_value();
  if (response.status != (ours ? 200 : 404)) __builtin_trap();
  return 0;
}
