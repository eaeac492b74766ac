#pragma once
// Self-update: when checks run and how they exclude one another, which feed
// and version rule a check uses, the staged update, the progress events of
// manual checks, the restart prompt and installation at quit. The feed,
// download, verification and installation are the self-updater's
// (app/update/self_updater.h).
//
// A check is refused while another runs or while an update is staged, so at
// most one release is staged and only one download runs. Nothing here blocks
// the main thread or a dictation: checks run as tasks, dialogs on the
// blocking pool, and the restart prompt waits until no dictation is under way.

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/update/self_updater.h"

namespace orvane {

enum class CheckOrigin {
  Scheduled,  // start-up and the four-hour loop
  Manual,     // the release channel changed; only these send progress events
};

// Starts one check in the background unless updates are unavailable (a
// Flatpak or Snap build), a check runs or an update is staged; returns at once.
void check_for_updates_now(const std::shared_ptr<App>& app, CheckOrigin origin);

// Every four hours while App lives: a scheduled check when automatic updates
// are on. The first check of a run is the start-up one; this starts with the
// wait. A timer on the clock; holds only a weak reference.
void periodic_update_loop(const std::weak_ptr<App>& app);

// The task a check runs: the check, download and staging, and what a
// failure leaves (the log line, the "error" event, the download-page dialog
// once per run).
void check_and_download_update(const std::shared_ptr<App>& app, const std::string& key, CheckOrigin origin);

// One check, and the download and staging of the release it finds; the
// failure's short text.
std::expected<void, std::string> fetch_and_stage_update(const std::shared_ptr<App>& app, const std::string& key,
                                                        CheckOrigin origin);

// The short text of a self-updater failure, as log lines carry it.
std::string describe_update_error(const update::UpdateError& error);

// Installs the staged update, if any (it is taken either way); true when one
// was installed.
bool install_staged_update(App& app);

// Asks once per version, when no dictation is under way, whether to restart
// now; installs and restarts when the user agrees.
void on_update_staged(const std::shared_ptr<App>& app, const std::string& version);

// Blocking: the "Update ready" dialog; true for "Restart now".
bool ask_restart_for_update(App& app, const std::string& message);

// Blocking: the "Update available" dialog that offers the download page.
void show_manual_update_dialog(App& app);

// Marks the application as quitting for an update restart.
void quit_for_update_restart(App& app);

// What a package is installed over: the running bundle and its executable.
update::InstallTarget install_target(App& app);

}  // namespace orvane
