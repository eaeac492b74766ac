#pragma once
// The small system services around the application itself: the microphone
// permission, where the bundle is installed, and clearing the download
// quarantine from it.

#include <string>
#include <string_view>

#include "ov-os/bundle.h"
#include "ov-os/file_attributes.h"
#include "ov-os/microphone_access.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

inline constexpr std::string_view kQuarantineAttribute = "com.apple.quarantine";

int microphone_authorization_status(const ov::os::MicrophoneAccess& access);
// Blocks until the system answers; a completion the system drops reads as
// refused.
bool request_microphone_permission(ov::os::MicrophoneAccess& access);

// In Applications when an Applications folder of any domain is a text prefix
// of the bundle path, or a component of that path is "Applications".
InstallLocation is_in_applications_folder(const ov::os::Bundle& bundle);

// Walks the tree with its own stack rather than recursion; since only a
// path's own type is read, a symbolic link is never entered and the walk
// cannot loop.
void remove_quarantine_recursive(ov::os::FileAttributes& files, std::string_view path);

}  // namespace ov::platform::macos
