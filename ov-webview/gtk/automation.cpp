// The automation channel: a driver's script run in a window's page. Tests
// turn it on when they make the backend; a backend made without it refuses,
// so that no driver can reach into the pages of an ordinary run.
#include <fmt/format.h>

#include "ov-webview/gtk/state.h"

namespace ov::webview {

Result<Json> GtkBackend::run_page_script(const std::string& label, const std::string& body,
                                         std::chrono::milliseconds limit) {
  if (!state_->options.automation) {
    return std::unexpected(std::string("page scripts are refused: the automation channel is off"));
  }
  return evaluate_and_wait(label, body, static_cast<int>(limit.count()));
}

}  // namespace ov::webview
