#include "app/lib.h"

#include <sys/stat.h>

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
  ov::core::runtime::install_failure_hook();

  const auto dir = app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  if (auto file = logging::open_log_file(dir / "diagnostics.log", logging::kLogFileLimit)) {
    logger->set_log_file(*file);
  } else {
    std::fprintf(stderr, "Could not open the diagnostics log: %s\n", file.error().message().c_str());
  }

  ov::core::log::info(kTarget, "Orvane {} starting", kAppVersion);
  return 0;
}

}  // namespace orvane
