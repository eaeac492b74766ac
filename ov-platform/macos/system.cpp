/*
 * Implements the system services behind Platform: reading and requesting the microphone
 * permission, checking the install location, and clearing the quarantine attribute by walking a
 * directory tree. The permission request turns the system's callback into a blocking wait. A guard
 * object answers false if the callback is released without being called.
 */
#include "ov-platform/macos/system.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "ov-core/runtime/completion.h"
#include "ov-core/unicode.h"

namespace ov::platform::macos {

int microphone_authorization_status(const ov::os::MicrophoneAccess& access) {
  if (!access.audio_media_type_available()) return 0;
  const int64_t status = access.authorization_status();
  // Only 0 to 3 pass through; 4 or -1 read as 0.
  return status >= 0 && status <= 3 ? static_cast<int>(status) : 0;
}

namespace {

// Resolves to false when the system releases the completion without calling it.
struct GrantGuard {
  std::shared_ptr<ov::core::runtime::Completion<bool>> answer;
  // Runs when the last copy of the request callback is released, answering false when the system
  // drops it unanswered.
  ~GrantGuard() { answer->set(false); }
};

}  // namespace

bool request_microphone_permission(ov::os::MicrophoneAccess& access) {
  if (!access.audio_media_type_available()) return false;
  auto answer = std::make_shared<ov::core::runtime::Completion<bool>>();
  {
    auto guard = std::make_shared<GrantGuard>(answer);
    access.request_access([guard](bool granted) { guard->answer->set(granted); });
  }
  return answer->wait();
}

InstallLocation is_in_applications_folder(const ov::os::Bundle& bundle) {
  const std::string bundle_path = bundle.main_bundle_path();
  bool in_applications = false;
  // A folder holds the bundle when its path is a whole-component prefix of
  // the bundle's: "/Applications" holds "/Applications/Orvane.app", not
  // "/Applications-old/Orvane.app", as a plain text prefix would have it.
  const std::filesystem::path bundle_parts = std::filesystem::path(bundle_path).lexically_normal();
  for (const auto& dir : bundle.application_directories()) {
    if (dir.empty()) continue;
    const auto relative = bundle_parts.lexically_relative(std::filesystem::path(dir).lexically_normal());
    // The result is empty when no relative path exists, and it begins with ".." when the bundle is
    // outside dir: "/Applications-old/Orvane.app" against "/Applications" gives
    // "../Applications-old/Orvane.app".
    if (!relative.empty() && *relative.begin() != "..") in_applications = true;
  }
  // Also true when any component equals "Applications", e.g.
  // "/Volumes/Backup/Applications/Orvane.app"; when no slash is left, end is the size and i passes
  // it, ending the loop.
  for (size_t i = 0; !in_applications && i <= bundle_path.size();) {
    const size_t end = std::min(bundle_path.find('/', i), bundle_path.size());
    if (std::string_view(bundle_path).substr(i, end - i) == "Applications") in_applications = true;
    i = end + 1;
  }
  const auto executable = bundle.executable_path();
  return InstallLocation{executable ? ov::core::unicode::to_valid_utf8(*executable) : std::string(), in_applications};
}

void remove_quarantine_recursive(ov::os::FileAttributes& files, std::string_view path) {
  std::vector<std::string> stack{std::string(path)};
  while (!stack.empty()) {
    const std::string current = std::move(stack.back());
    stack.pop_back();
    (void)files.remove_attribute(current, kQuarantineAttribute);
    // Removal failures are ignored. The removal comes before the type check, so a path whose type
    // cannot be read still loses the attribute but is not descended into.
    if (files.kind(current) != ov::os::FileKind::Directory) continue;
    for (const auto& name : files.directory_entries(current)) {
      if (name == "." || name == "..") continue;
      std::string child = current;
      // The slash is added only when missing, so "/a/" and "/a" both give "/a/name", and an empty
      // path gives "/name".
      if (child.empty() || child.back() != '/') child += '/';
      child += name;
      stack.push_back(std::move(child));
    }
  }
}

}  // namespace ov::platform::macos
