/*
 * Carries a self-update from the request to installation: check_for_updates_now claims the check
 * under the update lock and hands check_and_download_update to the blocking pool, which runs
 * fetch_and_stage_update and then deals with any failure. A successful download is stored in
 * UpdateState as the staged release and package, after which on_update_staged asks once per
 * version whether to restart, waiting while a dictation runs. install_staged_update takes the
 * staged pair out under the lock before installing. Every UpdateState field is touched only under
 * its mutex, always released before a dialog, network call or spawn.
 */
#include "app/install/updater.h"

#include <mutex>

#include <fmt/format.h>

#include "app/ui/dialogs.h"
#include "app/ui/external.h"
#include "app/install/packaging.h"
#include "app/ui/window.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/url.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "orvane_lib::updater";
constexpr std::string_view kProgressEvent = "update-download-progress";
constexpr std::string_view kDownloadPage = "https://orvane.app/downloads";
constexpr auto kCheckInterval = std::chrono::hours(4);
constexpr auto kBusyRecheck = std::chrono::seconds(30);

std::string_view origin_word(CheckOrigin origin) { return origin == CheckOrigin::Manual ? "manual" : "scheduled"; }

// Scheduled checks send no events; "percent" is included only when a value is given.
void send_progress(App& app, CheckOrigin origin, std::string_view status, std::optional<uint64_t> percent = {}) {
  if (origin != CheckOrigin::Manual) return;
  Json payload = Json::object();
  payload["status"] = status;
  if (percent) payload["percent"] = *percent;
  emit_main(app, kProgressEvent, std::move(payload));
}

// Why a feed address does not parse, in the words of the URL parser's
// failures.
std::string url_failure(std::string_view text) {
  // A text with a scheme that still fails is "invalid URL"; one like "feed.json" is "relative URL
  // without a base".
  return ov::core::starts_with_url_scheme(text) ? "invalid URL" : "relative URL without a base";
}

}  // namespace

std::string describe_update_error(const update::UpdateError& error) {
  using K = update::UpdateError::Kind;
  switch (error.kind) {
    case K::Signature:
      return "signature invalid";
    case K::Status:
      return "network";
    case K::Authentication:
      return "authentication cancelled";
    case K::File:
      return "file error: " + ov::core::io_error_kind(error.code);
    case K::Http:
      return error.http ? ov::backend::http_error_kind(*error.http) : "request";
    case K::TooLarge:
      // The byte limit is shifted right by 20 to give MiB: a limit of 268435456 bytes reads "256
      // MiB".
      return fmt::format("package larger than {} MiB", update::kMaxPackageBytes >> 20);
    case K::Other:
      return "other";
  }
  // Reached only for a value outside the listed kinds.
  return "other";
}

void check_for_updates_now(const std::shared_ptr<App>& app, CheckOrigin origin) {
  if (packaging_kind(app->getenv) != PackagingKind::Standalone) {
    static std::once_flag said;
    // The once_flag makes this line appear once per process, however often checks are requested.
    std::call_once(said, [] { ov::core::log::info(kTarget, "Automatic updates are not available in this build"); });
    return;
  }
  {
    std::lock_guard lock(app->update_state.mutex);
    // Dropped, not queued: the running check or the staged update covers it.
    if (app->update_state.check_running || app->update_state.staged) return;
    app->update_state.check_running = true;
  }
  // A download may take minutes: on the blocking pool, not a worker.
  (void)app->runtime->spawn_blocking([app, key = app->update_config.public_key, origin] {
    check_and_download_update(app, key, origin);
  });
}

void periodic_update_loop(const std::weak_ptr<App>& app) {
  auto locked = app.lock();
  if (!locked) return;
  (void)locked->runtime->schedule_after(kCheckInterval, [app] {
    auto strong = app.lock();
    // The weak reference lets the loop end once App is destroyed; rescheduling from inside the
    // callback measures each four hours from the previous firing.
    if (!strong) return;
    if (strong->settings_store->automatic_updates_enabled()) check_for_updates_now(strong, CheckOrigin::Scheduled);
    periodic_update_loop(app);
  });
}

std::expected<void, std::string> fetch_and_stage_update(const std::shared_ptr<App>& app, const std::string& key,
                                                        CheckOrigin origin) {
  const bool stable = app->settings_store->release_channel();
  const auto rule = update::version_rule(app->version, stable);
  send_progress(*app, origin, "checking");
  ov::core::log::info(kTarget, "Checking for updates (channel: {}, {})", stable ? "stable" : "beta",
                      origin_word(origin));

  std::string feed;
  const char* from_environment = app->getenv("ORVANE_UPDATE_FEED_URL");
  // A value that is not valid UTF-8 is ignored and the built-in feed is used.
  if (from_environment && ov::core::is_valid_utf8(from_environment)) {
    feed = from_environment;  // as given: not trimmed, and used even when empty
  } else {
    feed = update::feed_url(app->update_config.release_base, stable);
  }
  // An empty feed from the environment fails here.
  if (!ov::core::parse_url(feed)) return std::unexpected("bad feed URL: " + url_failure(feed));

  const update::UpdaterSettings settings{key, feed, rule, app->version};
  auto checked = app->self_updater->check(settings);
  if (!checked) return std::unexpected(describe_update_error(checked.error()));
  // The check yields an error, no release, or a release; only the last goes on to download.
  if (!*checked) {
    ov::core::log::info(kTarget, "No update available");
    send_progress(*app, origin, "idle");
    return {};
  }
  const update::Release release = std::move(**checked);
  ov::core::log::info(kTarget, "Update available; downloading in background ({})", release.version_text);
  {
    std::lock_guard lock(app->update_state.mutex);
    // Set before the download so a failure from here on is logged as a download failure (E-UPD-02)
    // by the caller.
    app->update_state.download_running = true;
  }
  send_progress(*app, origin, "downloading", 0);

  uint64_t received = 0;
  std::optional<uint64_t> last_percent;
  auto package = app->self_updater->download(settings, release, [&](uint64_t length, std::optional<uint64_t> total) {
    received += length;
    // Without a known non-zero total no percentages are sent, though bytes are still counted.
    if (!total || *total == 0) return;
    // A body longer than announced never shows more than 100.
    const uint64_t percent = std::min<uint64_t>(received * 100 / *total, 100);
    // Only a changed percentage is sent, so each value appears once.
    if (last_percent == percent) return;
    last_percent = percent;
    send_progress(*app, origin, "downloading", percent);
  });
  // download_running stays true on this path; check_and_download_update reads and clears it.
  if (!package) return std::unexpected(describe_update_error(package.error()));

  ov::core::log::info(kTarget, "Update downloaded; will install on quit ({})", release.version_text);
  send_progress(*app, origin, "done");
  {
    std::lock_guard lock(app->update_state.mutex);
    app->update_state.download_running = false;
    // Once staged is set, check_for_updates_now refuses further checks until installation takes
    // it.
    app->update_state.staged = release;
    app->update_state.staged_package = std::move(*package);
  }
  {
    std::lock_guard lock(app->update_state.mutex);
    // A version whose prompt already started this run is staged again but not asked about twice.
    if (app->update_state.prompted_versions.contains(release.version_text)) return {};
  }
  (void)app->runtime->spawn([app, version = release.version_text] { on_update_staged(app, version); });
  return {};
}

void check_and_download_update(const std::shared_ptr<App>& app, const std::string& key, CheckOrigin origin) {
  auto result = fetch_and_stage_update(app, key, origin);
  {
    std::lock_guard lock(app->update_state.mutex);
    // Cleared whatever the outcome, before any failure handling.
    app->update_state.check_running = false;
  }
  if (result) return;
  send_progress(*app, origin, "error");
  bool offer_download_page = false;
  {
    std::lock_guard lock(app->update_state.mutex);
    // Reads and clears the flag in one step, choosing between E-UPD-02 and E-UPD-01.
    const bool downloading = std::exchange(app->update_state.download_running, false);
    if (downloading) {
      ov::core::log::error(kTarget, "Update download failed on {} ({}) [E-UPD-02]", app->version, result.error());
    } else {
      ov::core::log::error(kTarget, "Update check failed on {} ({}) [E-UPD-01]", app->version, result.error());
    }
    // A scheduled check that failed before downloading leaves only its line.
    if ((origin == CheckOrigin::Manual || downloading) && !app->update_state.manual_dialog_shown) {
      app->update_state.manual_dialog_shown = true;
      offer_download_page = true;
    }
  }
  // The dialog blocks, so it runs on the blocking pool after the lock is released.
  if (offer_download_page) (void)app->runtime->spawn_blocking([app] { show_manual_update_dialog(*app); });
}

void show_manual_update_dialog(App& app) {
  const size_t answer = show_message_dialog(
      *app.app_handle,
      MessageDialogRequest{
          .title = "Update available",
          .message = "Orvane could not update automatically.",
          .detail = fmt::format(
              "You're on version {}. Download the latest version from the Orvane website to update manually.",
              app.version),
          .kind = DialogKind::Info,
          .buttons = DialogButtons::two("Open download page", "Later"),
      });
  // Index 0 is the first button, "Open download page"; any other answer does nothing.
  if (answer == 0) open_external_link(app, kDownloadPage);
}

bool ask_restart_for_update(App& app, const std::string& message) {
  return show_message_dialog(*app.app_handle,
                             MessageDialogRequest{
                                 .title = "Update ready",
                                 .message = message,
                                 .detail = "The update has been downloaded. Restart now to finish installing, or it "
                                           "will be applied the next time you quit.",
                                 .kind = DialogKind::Info,
                                 .buttons = DialogButtons::two("Restart now", "Later"),
                             }) == 0;
}

void on_update_staged(const std::shared_ptr<App>& app, const std::string& version) {
  // Never in the middle of a dictation: look again in 30 s.
  if (auto controller = app->recording_controller.get(); controller && controller->dictation_in_progress()) {
    (void)app->runtime->schedule_after(kBusyRecheck, [weak = std::weak_ptr<App>(app), version] {
      if (auto strong = weak.lock()) on_update_staged(strong, version);
    });
    return;
  }
  {
    std::lock_guard lock(app->update_state.mutex);
    // insert reports a duplicate with false, so the version is recorded before the dialog and
    // prompted at most once.
    if (!app->update_state.prompted_versions.insert(version).second) return;
  }
  (void)app->runtime->spawn_blocking([app, version] {
    if (!ask_restart_for_update(*app, fmt::format("Orvane {} is ready.", version))) {
      ov::core::log::info(kTarget, "Restart deferred; update installs on quit ({})", version);
      return;
    }
    ov::core::log::info(kTarget, "Restarting to install update {}", version);
    // A failed installation was logged; the application runs on.
    if (!install_staged_update(*app)) return;
    // Marked as quitting before the restart is requested.
    quit_for_update_restart(*app);
    app->app_handle->restart();
  });
}

update::InstallTarget install_target(App& app) {
  const fs::path executable = app.platform_object->is_in_applications_folder().executable_path;
  return update::InstallTarget{app.platform_object->main_bundle_path(), executable.filename().string()};
}

bool install_staged_update(App& app) {
  std::optional<update::Release> release;
  update::StagedPackage package;
  {
    std::lock_guard lock(app.update_state.mutex);
    // Emptying both slots means a second call finds nothing and returns false, and new checks are
    // accepted again.
    release = std::exchange(app.update_state.staged, std::nullopt);
    package = std::exchange(app.update_state.staged_package, update::StagedPackage{});
  }
  if (!release) return false;
  auto installed = app.self_updater->install(*release, package, install_target(app));
  package = update::StagedPackage{};
  if (!installed) {
    ov::core::log::error(kTarget, "Update install failed ({}) [E-UPD-03]", describe_update_error(installed.error()));
    return false;
  }
  return true;
}

void quit_for_update_restart(App& app) { (void)app.mark_quitting("update restart"); }

}  // namespace orvane
