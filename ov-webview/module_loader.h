#pragma once
// Loading the GTK backend module (ov-webview/gtk/module.h) from a path the
// program chose itself, beside its own executable file, never through a
// search path or the environment.
//
// The file is refused unless it is a regular file (not a link), owned by root
// or this process's user and writable by neither group nor others: a module
// runs as this program, so only who could replace the program may provide it.
// The checks apply to the very file that is loaded (it is opened once and
// loaded through that descriptor). A module of another version or compiler is
// refused before anything in it runs but its description. The module is never
// unloaded: the desktop libraries it brings keep threads and state to the end
// of the process.

#include <expected>
#include <filesystem>
#include <string>

#include "ov-webview/gtk/module.h"

namespace ov::webview {

// The module's description, checked; the failure's text (the loader's own
// error text where it has one) otherwise.
std::expected<const GtkModule*, std::string> load_gtk_module(const std::filesystem::path& path);

// Loads the module and creates its backend.
std::expected<GtkModuleBackend, std::string> create_gtk_backend(const std::filesystem::path& module_path,
                                                                GtkBackend::Options options);

}  // namespace ov::webview
