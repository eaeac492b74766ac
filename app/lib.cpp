/*
 * Starts the application: installs its logger and the runtime's failure hook, creates the private
 * data folder under the home directory, sends the logger's file output to diagnostics.log in that
 * folder, and logs the startup line. Each failure is reported on standard error and startup
 * carries on.
 */
#include "app/lib.h"

#include <cstdio>

#include "app/logging.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane {
namespace {
constexpr std::string_view kTarget = "orvane_lib::startup";
}

std::filesystem::path app_data_dir() {
  return ov::core::home_dir() / "Library" / "Application Support" / "orvane";
}

int run(int /*argc*/, char** /*argv*/) {
  auto logger = logging::install_logger();
  // A null result means another logger was registered first, so the diagnostics file is not
  // attached below.
  if (!logger) std::fprintf(stderr, "A logger was installed before the application's own; keeping it\n");
  ov::core::runtime::install_failure_hook();

  const auto dir = app_data_dir();
  // Private from the start: the folder holds the session and the user's words.
  if (auto made = ov::core::create_private_dir(dir); !made) {
    std::fprintf(stderr, "Could not create the data folder: %s\n", made.error().message().c_str());
  }
  // The folder may not exist when its creation failed; opening the log file then fails and is only
  // reported.
  if (logger) {
    if (auto file = logging::open_log_file(dir / "diagnostics.log", logging::kLogFileLimit)) {
      (*logger)->set_log_file(*file);
    } else {
      std::fprintf(stderr, "Could not open the diagnostics log: %s\n", file.error().message().c_str());
    }
  }

  ov::core::log::info(kTarget, "Orvane {} starting", kAppVersion);
  return 0;
}

}  // namespace orvane
