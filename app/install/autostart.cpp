/*
 * Brings the system's launch-at-login registration in line with a wanted on or off state and logs
 * the result. set_launch_at_login takes the service route from major version 13 on and the
 * session-list route before that. Each route returns an Outcome: its value is appended to the info
 * line, and its error fills the error line. The major version is parsed once per object.
 */
#include "app/install/autostart.h"

#include <charconv>
#include <expected>
#include <filesystem>
#include <vector>

#include "ov-core/log.h"
#include "ov-core/unicode.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::autostart";
constexpr size_t kVersionBuffer = 32;
// Appended to the success line when enabling finds the item already waiting for the user's
// approval.
constexpr std::string_view kNeedsApproval = " (needs approval in System Settings, Login Items)";

// The success suffix, or the failure text.
using Outcome = std::expected<std::string, std::string>;

std::string service_error(const std::optional<std::string>& description) {
  // A call that failed without an error object gets the system's generic one.
  return description ? *description : "The operation couldn't be completed.";
}

// Calls the service only when its status differs from the wanted state. Enabled or awaiting
// approval count as on, and any other status counts as off. Enabling an item that awaits approval
// makes no call but returns the approval suffix.
Outcome through_service(ov::os::LoginItems& items, bool enabled) {
  const int64_t status = items.main_app_status();
  bool call = false;
  std::string suffix;
  switch (status) {
    case ov::os::kLoginItemEnabled:
      call = !enabled;
      break;
    case ov::os::kLoginItemRequiresApproval:
      call = !enabled;
      if (enabled) suffix = kNeedsApproval;
      break;
    default:  // not registered, not found, or a status unknown to us
      call = enabled;
      break;
  }
  if (call) {
    auto done = enabled ? items.register_main_app() : items.unregister_main_app();
    if (!done) return std::unexpected(service_error(done.error()));
  }
  return suffix;
}

// Equal when the components match, ignoring repeated and trailing separators
// and "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Path iteration yields "/Applications//Orvane.app/" as "/", "Applications", "Orvane.app" and
  // "". Dropping the empty and "." parts makes it equal to "/Applications/Orvane.app". ".." is
  // kept, and nothing is resolved on disk.
  auto parts = [](const std::filesystem::path& p) {
    std::vector<std::string> kept;
    for (const auto& part : p) {
      if (!part.empty() && part != ".") kept.push_back(part.string());
    }
    return kept;
  };
  return parts(a) == parts(b);
}

Outcome through_session_list(ov::os::LoginItems& items, bool enabled) {
  auto bundle = items.main_bundle_location();
  if (!bundle) {
    return std::unexpected(bundle.error() == ov::os::BundleLocationError::NoBundle ? "no app bundle"
                                                                                   : "no app bundle path");
  }
  auto list = items.open_session_login_items();
  if (!list) return std::unexpected("could not open the login items");
  auto snapshot = list->snapshot();
  if (!snapshot) return std::unexpected("could not read the login items");
  const std::filesystem::path own(*bundle);
  // Every entry for the bundle is collected, so disabling also removes duplicates and enabling
  // adds one only when none exists. Entries without a resolved path never match.
  std::vector<uint64_t> ours;
  for (const auto& item : *snapshot) {
    if (item.resolved_path && same_path(*item.resolved_path, own)) ours.push_back(item.id);
  }
  if (!enabled) {
    for (uint64_t id : ours) (void)list->remove(id);
  } else if (ours.empty() && !list->insert_last(*bundle, /*hidden=*/true)) {
    return std::unexpected("could not add the login item");
  }
  return std::string();
}

}  // namespace

std::string product_version_text(ov::os::LoginItems& items) {
  auto bytes = items.product_version(kVersionBuffer);
  if (!bytes || bytes->size() > kVersionBuffer) return {};
  std::string_view text = *bytes;
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return ov::core::unicode::to_valid_utf8(text);
}

int LaunchAtLogin::os_major_version() {
  std::call_once(version_once_, [&] {
    const std::string version = product_version_text(*items_);
    // from_chars stops at the first non-digit, so "12.7.4" gives 12. On empty or unparsable text
    // major_ keeps 0, which selects the session-list route.
    std::from_chars(version.data(), version.data() + version.size(), major_);
  });
  return major_;
}

void LaunchAtLogin::set_launch_at_login(bool enabled) {
  const std::string_view wanted = enabled ? "on" : "off";
  auto outcome = os_major_version() >= 13 ? through_service(*items_, enabled) : through_session_list(*items_, enabled);
  if (outcome) {
    ov::core::log::info(kTarget, "Launch at login: {}{}", wanted, *outcome);
  } else {
    ov::core::log::error(kTarget, "Launch at login could not be turned {} ({}) [E-SYS-03]", wanted, outcome.error());
  }
}

}  // namespace orvane
