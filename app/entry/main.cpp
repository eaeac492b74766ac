#include <filesystem>

#include "app/entry/lib.h"
#include "ov-core/memory.h"
#include "ov-webview/module_loader.h"

// The executable opens real windows through the GTK backend, a module beside
// it that is loaded only when windows open: a run without them never maps the
// desktop libraries. The library itself never links the backend, so that its
// tests stay headless.
int main(int argc, char** argv) {
  ov::core::memory::tune_allocator();
  return orvane::run(argc, argv, [](const orvane::WindowsRequest& request)
                                     -> std::expected<orvane::WindowsBackend, std::string> {
    // Beside the executable's real file, never found through a search path.
    std::error_code ec;
    const auto executable = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find this program's file: " + ec.message());
    auto created = ov::webview::create_gtk_backend(executable.parent_path() / OV_WINDOWS_MODULE,
                                                   {.storage_dir = request.storage_dir,
                                                    .record = request.record,
                                                    .automation = request.automation,
                                                    .restart = request.restart});
    if (!created) return std::unexpected(created.error());
    return orvane::WindowsBackend{.backend = created->backend, .driver = created->driver};
  });
}
