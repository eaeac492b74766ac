#pragma once

#include <filesystem>
#include <string_view>

namespace orvane {

inline constexpr std::string_view kAppVersion = OV_APP_VERSION;

// "<home>/Library/Application Support/orvane".
std::filesystem::path app_data_dir();

// The application's one assembly operation; returns the process exit status.
int run(int argc, char** argv);

}  // namespace orvane
