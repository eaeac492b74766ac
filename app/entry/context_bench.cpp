// One request for the main page's script as the web view makes it: the
// table lookup and the Brotli decompression into a fresh buffer, beside a
// plain copy of the same bytes into a fresh buffer (the floor of any answer).
#include <benchmark/benchmark.h>

#include <cstring>

#include "app/entry/context.h"

namespace {

const ov::webview::EmbeddedAssets& assets() {
  static const ov::webview::EmbeddedAssets embedded = orvane::embedded_web_assets();
  return embedded;
}

void BM_LookupAndDecompressRenderer(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = ov::webview::lookup_asset(assets(), "/build/renderer.js", "");
    benchmark::DoNotOptimize(answer->body.data());
    bytes = answer->body.size();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_LookupAndDecompressRenderer);

void BM_CopyRenderer(benchmark::State& state) {
  const auto* entry = assets().table.find("/build/renderer.js");
  const auto plain = *ov::webview::brotli_decompress(entry->data, entry->plain_size);
  for (auto _ : state) {
    ov::webview::Bytes copy(plain.size());
    std::memcpy(copy.data(), plain.data(), plain.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(plain.size()));
}
BENCHMARK(BM_CopyRenderer);

// The main page with its policy completed, as the main window's first request.
void BM_LookupMainPage(benchmark::State& state) {
  for (auto _ : state) {
    auto answer = ov::webview::lookup_asset(assets(), "", "default-src 'self'; script-src 'self'");
    benchmark::DoNotOptimize(answer->body.data());
  }
}
BENCHMARK(BM_LookupMainPage);

}  // namespace
