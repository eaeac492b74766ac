#pragma once
// The GTK backend as a module loaded at run time, so that a run without
// windows never maps the desktop libraries (GTK, the web engine and what they
// pull in). The module exports one C function that answers a description of
// itself; its loader (ov-webview/module_loader.h) checks the description's
// version and compiler before it touches anything else in it.
//
// The module and the program that loads it come from one build: the same
// compiler and standard library, so C++ types (the backend's interfaces,
// std::shared_ptr, std::expected) cross the boundary as they are. The module
// takes the framework's and the core's code from the program that loads it,
// which exports its symbols: one copy of each, the log sink among them.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ov-webview/backend.h"
#include "ov-webview/driver.h"
#include "ov-webview/gtk/backend.h"

namespace ov::webview {

// Raised whenever anything that crosses the boundary changes: this header,
// GtkBackend::Options, Backend, Drivable or the types they carry.
inline constexpr uint32_t kGtkModuleVersion = 1;
// The compiler that built the module and the program must be one.
inline constexpr const char* kGtkModuleCompiler = __VERSION__;
// The exported function: `const GtkModule* ov_webview_gtk_module(void)`.
inline constexpr const char* kGtkModuleSymbol = "ov_webview_gtk_module";

// The backend the module made, as the framework and a driver see it.
struct GtkModuleBackend {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<Drivable> driver;
};

struct GtkModule {
  // First, so that a module of another version is told apart whatever else changed.
  uint32_t version;
  const char* compiler;
  std::expected<GtkModuleBackend, std::string> (*create)(GtkBackend::Options options);
};

}  // namespace ov::webview
