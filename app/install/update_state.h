#pragma once
// The self-update's state between its steps (app/install/updater.h).

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "app/update/self_updater.h"

namespace orvane {

// The self-update's state between its steps, behind the update lock. The
// lock is never held across a wait, a dialog or a network operation.
struct UpdateState {
  std::mutex mutex;
  // The release the last check downloaded and verified, and its package:
  // kept in a file rather than in memory, since it may be large and wait for
  // hours until the quit.
  std::optional<update::Release> staged;
  update::StagedPackage staged_package;
  // Versions whose restart prompt was started this run; never shrinks.
  std::set<std::string> prompted_versions;
  bool check_running = false;
  bool download_running = false;
  // The "Update available" dialog is offered once per run.
  bool manual_dialog_shown = false;
};

}  // namespace orvane
