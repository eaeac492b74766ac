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
#include "app/entry/logging.h"
#include "ov-core/runtime/completion.h"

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

// The marker text: {"version","started","pid"}, compact, no newline.
std::string run_marker_text(std::string_view version, ov::core::runtime::WallTime started, int64_t pid);

// Reads the previous marker (an empty object when it is unreadable, larger
// than 64 KiB or not a JSON object; none when there is no marker), writes the
// new one (0600), and warns E-START-08 with the previous marker's "pid",
// "version" and "started" in the file's order.
void check_and_write_run_marker(const std::filesystem::path& data_dir, std::string_view version,
                                ov::core::runtime::WallTime now);

std::expected<void, std::string> setup(ov::webview::Application& handle, SetupEnvironment env);

// The one-shot answer of the main-thread services: true when the tray is
// unavailable. A job destroyed without answering answers false.
class TrayAnswer {
 public:
  TrayAnswer() : value_(std::make_shared<ov::core::runtime::Completion<bool>>()) {}
  TrayAnswer(TrayAnswer&&) = default;
  TrayAnswer& operator=(TrayAnswer&&) = default;
  ~TrayAnswer();
  void send(bool tray_unavailable) const { value_->set(tray_unavailable); }
  std::shared_ptr<ov::core::runtime::Completion<bool>> receiver() const { return value_; }

 private:
  std::shared_ptr<ov::core::runtime::Completion<bool>> value_;
};

// The slow part of start-up, on the task runtime: the offer to move into the
// Applications folder, the main-thread services, the bounded wait for the
// sign-in restore, the start-up record, the load watch, the first show when
// nothing else reaches the user, launch at login and the update checks.
void startup_task(std::shared_ptr<App> app, ov::core::runtime::Task<ov::core::runtime::Unit> restore);

// Main thread: the hidden main window, the tray icon, the hotkey service, then the indicator
// warm-up; answers whether the tray is unavailable.
void init_main_thread_services(App& app, TrayAnswer answer);

// After 10 s, warns when the main page has not reported ready since its load
// started. A timer on the clock; holds no thread.
void watch_main_window_load(const std::shared_ptr<App>& app);

// The compact JSON object of the start-up record.
Json startup_record(App& app, bool tray_unavailable);

}  // namespace orvane
