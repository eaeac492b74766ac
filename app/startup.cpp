/*
 * Prepares the application at start. setup resolves the home folder, makes the private data
 * folder, attaches the diagnostics log and checks then rewrites the run marker. It then creates
 * and registers the App, starts the recording controller, microphone watcher, indicator,
 * correction observer, keyboard tracking and session restore, and applies the stored theme. setup
 * returns an error only for a missing home folder, a data folder failure, a failed App creation or
 * a failed indicator; other failures are logged, printed or ignored.
 */
#include "app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/account.h"
#include "app/correction/service.h"
#include "app/indicator/setup.h"
#include "app/keyboard.h"
#include "app/recording/controller.h"
#include "ov-backend/auth.h"
#include "ov-core/config/sync.h"
#include "ov-core/files.h"
#include "ov-core/log.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::startup";

// A plain create-or-truncate write: the marker is rewritten at every start and
// needs no crash safety.
bool write_plain(const std::filesystem::path& path, std::string_view bytes) {
  // Mode 0666 is filtered by the umask; the file sits inside the 0700 data folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes or a failing write stops the loop, and the resulting short count makes
    // the result false.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed even after a short write; success needs both a clean close and every
  // byte written.
  return ::close(fd) == 0 && done == bytes.size();
}

}  // namespace

std::filesystem::path app_data_dir(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "orvane";
}

std::expected<void, std::error_code> ensure_private_data_dir(const std::filesystem::path& dir) {
  if (auto made = ov::core::create_private_dir(dir); !made) return made;
  // A folder left by an earlier version may be wider; it holds the session and the user's words.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // Only the permission bits are compared, and chmod runs only when they differ; for example, 0755
  // becomes 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

std::string run_marker_text(std::string_view version, ov::core::runtime::WallTime started, int64_t pid) {
  Json marker = Json::object();
  marker["version"] = version;
  marker["started"] = ov::core::config::format_rfc3339_ms(started);
  marker["pid"] = pid;
  return ov::core::json::compact(marker);
}

void check_and_write_run_marker(const std::filesystem::path& data_dir, std::string_view version,
                                ov::core::runtime::WallTime now) {
  const auto path = data_dir / kRunMarkerName;
  std::optional<Json> previous;
  std::error_code ec;
  // An existing marker is taken to mean the previous run did not end cleanly; an unreadable or
  // non-object marker still counts, just with no details.
  if (std::filesystem::exists(path, ec)) {
    auto text = ov::core::read_file(path);
    auto parsed = text ? ov::core::json::parse(*text) : std::nullopt;
    previous = parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
  }
  (void)write_plain(path, run_marker_text(version, now, ::getpid()));
  if (!previous) return;
  Json reduced = Json::object();
  // Only the three known keys go into the warning, so nothing else from the old file reaches the
  // log.
  for (const auto& [key, value] : previous->items()) {
    if (key == "pid" || key == "version" || key == "started") reduced[key] = value;
  }
  ov::core::log::warn(kTarget, "The previous run ended without a clean exit [E-START-08]{}",
                      reduced.empty() ? std::string() : " " + ov::core::json::compact(reduced));
}

std::expected<void, std::string> setup(ov::webview::Application& handle, SetupEnvironment env) {
  const std::filesystem::path home = env.home ? *env.home : ov::core::home_dir();
  // An empty home folder stops setup before anything is created.
  if (home.empty()) return std::unexpected("no home folder");
  const auto data_dir = app_data_dir(home);
  if (auto made = ensure_private_data_dir(data_dir); !made) {
    return std::unexpected(fmt::format("cannot create {}: {}", data_dir.string(), made.error().message()));
  }

  if (auto file = logging::open_log_file(data_dir / "diagnostics.log", logging::kLogFileLimit)) {
    // The opened log file is attached only when a logger was passed in.
    if (env.logger) env.logger->set_log_file(*file);
  } else {
    std::fprintf(stderr, "Could not open the diagnostics log: %s\n", file.error().message().c_str());
  }

  const std::string version = handle.context().version;
  check_and_write_run_marker(data_dir, version, env.app.runtime->clock().wall_now());

  // The clean-up of the previous version's files starts here once it exists.

  auto created = App::create(handle.shared_from_this(), data_dir, env.app);
  if (!created) return std::unexpected(created.error());
  handle.manage(*created);
  auto app = app_state(handle);

  // An injected controller is used when given; otherwise one is created with links to this App.
  app->recording_controller.set(env.recording_controller
                                    ? env.recording_controller
                                    : recording::RecordingController::create(app, recording::app_controller_links(app)));
  app->microphone_watcher = recording::MicrophoneWatcher::start(app);
  // An indicator failure ends setup with its error, and none of the later steps run.
  if (auto started = indicator::start_indicator(*app); !started) return started;
  // Without its thread the application runs on, learning nothing.
  (void)correction::start_correction_observer(app);

  start_keyboard_layout_watcher(app);
  refresh_keyboard_language(*app);

  {
    std::lock_guard lock(app->restore_task_mutex);
    // The handle is stored under restore_task_mutex. The task restores the session first and
    // starts the account watcher only if the App still exists.
    app->restore_task = app->runtime->spawn([weak = std::weak_ptr<App>(app), auth = app->backend->auth] {
      ov::backend::restore_session_at_startup(auth);
      if (auto a = weak.lock()) start_account_watcher(a);
    });
  }

  // Appearance::System leaves the theme empty, which is passed on as nullopt.
  std::optional<ov::webview::Theme> theme;
  switch (app->settings_store->appearance()) {
    case ov::core::config::Appearance::Light:
      theme = ov::webview::Theme::Light;
      break;
    case ov::core::config::Appearance::Dark:
      theme = ov::webview::Theme::Dark;
      break;
    case ov::core::config::Appearance::System:
      break;
  }
  (void)handle.backend().set_app_theme(theme);

  // The start-up task (main window, tray, hotkeys, updates) is spawned here
  // once it exists.
  return {};
}

}  // namespace orvane
