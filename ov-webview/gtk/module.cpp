// The one symbol the GTK backend module exports (see module.h).
#include "ov-webview/gtk/module.h"

namespace {

// Builds the backend through GtkBackend::create and passes any error message on unchanged.
std::expected<ov::webview::GtkModuleBackend, std::string> create(ov::webview::GtkBackend::Options options) {
  auto created = ov::webview::GtkBackend::create(std::move(options));
  if (!created) return std::unexpected(created.error());
  // Both members hold the one backend just made, seen through its two interfaces.
  return ov::webview::GtkModuleBackend{.backend = *created, .driver = *created};
}

// A constant with static storage, so the pointer handed out below stays valid while the module is
// loaded.
constexpr ov::webview::GtkModule kModule{
    .version = ov::webview::kGtkModuleVersion,
    .compiler = ov::webview::kGtkModuleCompiler,
    .create = create,
};

}  // namespace

// extern "C" keeps the name unmangled, so the loader finds it by kGtkModuleSymbol.
extern "C" const ov::webview::GtkModule* ov_webview_gtk_module() {
  return &kModule;
}
