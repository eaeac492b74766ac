#include "app/shell/lib.h"
#include "ov-core/memory.h"
#include "ov-webview/gtk/backend.h"

// The executable opens real windows through the GTK backend; the library
// itself never links it, so that its tests stay headless.
int main(int argc, char** argv) {
  ov::core::memory::tune_allocator();
  return orvane::run(argc, argv, [](const orvane::WindowsRequest& request)
                                     -> std::expected<orvane::WindowsBackend, std::string> {
    auto created = ov::webview::GtkBackend::create(
        {.storage_dir = request.storage_dir,
         .record = request.record,
         .automation = request.automation,
         .restart = request.restart});
    if (!created) return std::unexpected(created.error());
    return orvane::WindowsBackend{.backend = *created, .driver = *created};
  });
}
