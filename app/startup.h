#pragma once
// The setup hook: data directory, diagnostics log, run marker, App, and the
// tasks that start the rest.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/logging.h"

namespace orvane {

// What setup needs from the process that runs it.
struct SetupEnvironment {
  // The home folder; none: $HOME or the user database.
  std::optional<std::filesystem::path> home;
  std::shared_ptr<logging::AppLogger> logger;
  // The recording service; none: the application's own.
  std::shared_ptr<RecordingController> recording_controller;
  AppEnvironment app;
};

// "<home>/Library/Application Support/orvane".
std::filesystem::path app_data_dir(const std::filesystem::path& home);

// Creates the data directory (and missing parents) and makes it private
// (0700): it holds transcripts, the e-mail address and the session fallback.
std::expected<void, std::error_code> ensure_private_data_dir(const std::filesystem::path& dir);

// The marker text: {"version","started","pid"}, compact, no newline.
std::string run_marker_text(std::string_view version, ov::core::runtime::WallTime started, int64_t pid);

// Reads the previous marker (an empty object when it is unreadable or not a
// JSON object; none when there is no marker), writes the new one, and warns
// E-START-08 with the previous marker's "pid", "version" and "started" in the
// file's order.
void check_and_write_run_marker(const std::filesystem::path& data_dir, std::string_view version,
                                ov::core::runtime::WallTime now);

std::expected<void, std::string> setup(ov::webview::Application& handle, SetupEnvironment env);

}  // namespace orvane
