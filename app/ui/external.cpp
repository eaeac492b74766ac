/*
 * Opens links outside the application: the link policy is checked first, only an allowed link
 * reaches the system opener, and a refusal or a failure is only logged.
 */
#include "app/ui/external.h"

#include "ov-core/config/links.h"
#include "ov-core/log.h"

namespace orvane {
namespace {
constexpr std::string_view kTarget = "orvane_lib::external";
}

void open_external_link(App& app, std::string_view url) {
  if (!ov::core::config::check_external_link(url)) {
    ov::core::log::warn(kTarget, "Blocked a link to a site that is not allowed [E-CMD-05]");
    return;
  }
  if (!app.app_handle->backend().open_url(std::string(url))) {
    ov::core::log::warn(kTarget, "Could not open a link in the browser [E-CMD-06]");
  }
}

}  // namespace orvane
