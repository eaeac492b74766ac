// orvane-page-policy <file>: writes, as JSON, the content-security policy that
// the application sends with each of its pages, as the core's own asset lookup
// completes it for the built-in service configuration, and the asset table's
// script hashes:
//   {"pages": {"/index.html": "<policy>", ...}, "scriptHashes": ["'sha256-…'", ...]}
// The page tests serve the pages under exactly these policies. The file is
// rewritten only when its text changes.

#include <cstdio>

#include "app/entry/context.h"
#include "app/entry/lib.h"
#include "ov-backend/config.h"
#include "ov-core/files.h"
#include "ov-core/json.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvane-page-policy <file>\n");
    return 2;
  }
  auto context = orvane::build_app_context();
  if (!context) {
    std::fprintf(stderr, "orvane-page-policy: %s\n", context.error().c_str());
    return 1;
  }
  const auto& assets = context->framework.assets;
  const std::string policy = orvane::content_security_policy(ov::backend::default_backend_config().api_base);
  ov::core::json::Json pages = ov::core::json::Json::object();
  for (const auto& entry : assets.table.entries()) {
    if (!entry.key.ends_with(".html")) continue;
    auto answer = ov::webview::lookup_asset(assets, entry.key, policy);
    if (!answer || !answer->csp) {
      std::fprintf(stderr, "orvane-page-policy: %.*s has no policy\n", int(entry.key.size()), entry.key.data());
      return 1;
    }
    // A nonce differs per answer: a page that asks for one cannot be served
    // by a static test server under the core's policy.
    if (answer->csp->find("'nonce-") != std::string::npos) {
      std::fprintf(stderr, "orvane-page-policy: %.*s carries nonce placeholders\n", int(entry.key.size()),
                   entry.key.data());
      return 1;
    }
    pages[std::string(entry.key)] = *answer->csp;
  }
  ov::core::json::Json out = {{"pages", pages}, {"scriptHashes", assets.script_hashes}};
  const std::string text = out.dump(2) + "\n";
  if (auto current = ov::core::read_file(argv[1]); current && *current == text) return 0;
  if (auto written = ov::core::write_file_atomically(argv[1], text); !written) {
    std::fprintf(stderr, "orvane-page-policy: cannot write %s: %s\n", argv[1], written.error().message().c_str());
    return 1;
  }
  return 0;
}
