/*
 * Handles the bundle at start-up, before anything else uses it. It first recovers interrupted
 * installs beside the running bundle and beside its place in the Applications folder. When the
 * bundle runs from a transient location, warning dialogs ask to move it, and a second asks before
 * replacing an existing copy. The bundle is then copied in through bundle::install_bundle, the new
 * copy is opened with /usr/bin/open, and the app quits. Each decline or failure returns false so
 * the current copy keeps starting.
 */
#include "app/entry/startup/mac_startup.h"

#include <sys/stat.h>

#include "app/bundle/bundle.h"
#include "app/ui/dialogs.h"
#include "ov-core/file_tree.h"
#include "ov-core/log.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "orvane_lib::startup";

// Returns the index of the pressed button: 0 for the confirm label, 1 for cancel.
size_t ask(App& app, std::string title, std::string message, std::string detail, std::string confirm,
           std::string cancel) {
  return show_message_dialog(*app.app_handle, MessageDialogRequest{
                                                  .title = std::move(title),
                                                  .message = std::move(message),
                                                  .detail = std::move(detail),
                                                  .kind = DialogKind::Warning,
                                                  .buttons = DialogButtons::two(std::move(confirm), std::move(cancel)),
                                              });
}

}  // namespace

std::expected<void, std::error_code> copy_app_bundle(const fs::path& source, ov::core::TreeWriter& into) {
  return ov::core::copy_tree(source, into);
}

void recover_interrupted_installs(App& app) {
  auto& platform = *app.platform_object;
  const fs::path running = platform.main_bundle_path();
  (void)bundle::recover_interrupted_install(running);
  // A move from a disk image installs into the Applications folder, away
  // from the running bundle.
  if (!running.has_filename()) return;
  const fs::path moved = fs::path(platform.applications_folder()) / running.filename();
  // Skipped when the running bundle already is that path, so one folder is not recovered twice.
  if (moved != running) (void)bundle::recover_interrupted_install(moved);
}

bool offer_move_to_applications(App& app) {
  auto& platform = *app.platform_object;
  const auto location = platform.is_in_applications_folder();
  const std::string bundle_path = platform.main_bundle_path();
  // The quarantine is cleared on every run, before the transient check decides whether to offer
  // anything.
  platform.remove_quarantine_recursive(bundle_path);
  if (!ov::platform::is_transient_location(location)) return false;

  const size_t move = ask(app, "Move to Applications folder", "Move Orvane to your Applications folder?",
                          "Running from the disk image causes macOS to ask for Accessibility permission on every "
                          "launch. Moving to Applications makes the permission persistent.",
                          "Move to Applications", "Not now");
  ov::core::log::info(kTarget, "Move to Applications {}", move == 0 ? "accepted" : "declined");
  if (move != 0) return false;

  // The bundle's own name, which must be one folder in the Applications folder.
  const std::string name = fs::path(bundle_path).filename().string();
  // A name the bundle rules reject ends the offer without a message.
  if (!bundle::valid_bundle_name(name)) return false;
  const fs::path destination = fs::path(platform.applications_folder()) / name;

  // Whatever stands there, a link included, counts: it would be replaced.
  struct stat st {};
  // lstat does not follow a link, so a dangling link at the destination still triggers the replace
  // question.
  const bool exists = ::lstat(destination.c_str(), &st) == 0;
  if (exists) {
    const size_t replace = ask(app, "Replace existing Orvane?", "Orvane already exists in your Applications folder.",
                               "Replace the existing version with this one?", "Replace", "Cancel");
    if (replace != 0) {
      ov::core::log::info(kTarget, "Move to Applications: replacing the existing copy declined");
      return false;
    }
  }

  // Copied beside the installed copy first, which goes only once the new one
  // stands in its place: a failed copy never leaves the user without one.
  auto installed =
      bundle::install_bundle(destination, [&](ov::core::TreeWriter& staging) -> std::expected<void, bundle::BundleError> {
        // A copy failure is reported as the Fill step, carrying the OS error and its message.
        auto copied = copy_app_bundle(bundle_path, staging);
        if (!copied) {
          return std::unexpected(
              bundle::BundleError{bundle::BundleError::Step::Fill, copied.error(), copied.error().message()});
        }
        return {};
      });
  if (!installed) {
    const auto& e = installed.error();
    // A Swap failure while an older copy stood there is logged as E-MAC-01; every other failure is
    // logged as E-MAC-02.
    if (e.step == bundle::BundleError::Step::Swap && exists) {
      ov::core::log::error(kTarget, "Move to Applications: could not replace the existing copy ({}) [E-MAC-01]",
                           e.text);
    } else {
      ov::core::log::error(kTarget, "Move to Applications failed ({}) [E-MAC-02]", e.text);
    }
    return false;
  }

  platform.remove_quarantine_recursive(destination.string());
  // "-n" opens a new instance even though this one is still running. The quit is asked for only
  // after the launch succeeds.
  if (auto opened = platform.start_process("/usr/bin/open", {"-n", destination.string()}); !opened) {
    ov::core::log::error(kTarget, "Could not reopen the app from Applications ({}) [E-MAC-03]", opened.error().text);
    return false;
  }
  app.quit("moved to Applications");
  return true;
}

}  // namespace orvane
