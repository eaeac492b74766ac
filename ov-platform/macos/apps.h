#pragma once
// The frontmost application as a dictation target, and bringing a target back
// to the front.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ov-core/runtime/clock.h"
#include "ov-os/workspace.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

inline constexpr std::string_view kOwnBundleId = "com.orvane.app";
inline constexpr std::string_view kUnknownApplicationName = "Unknown application";
// How long activation by bundle id waits for the system's answer; silence
// counts as success, since the launch usually goes through regardless.
inline constexpr std::chrono::milliseconds kActivationAnswerWait{1500};

// A stable id from a display name: lower-case ASCII letters and digits, every
// other character a single "-" separator; "unknown-application" when nothing
// is left.
std::string target_id_from_name(std::string_view name);

// Never this application itself.
std::optional<TargetApp> frontmost_app(const ov::os::Workspace& workspace);
std::optional<std::string> frontmost_target_id(const ov::os::Workspace& workspace);
std::expected<void, ServiceError> activate_app(ov::os::Workspace& workspace, ov::core::runtime::Clock& clock,
                                               std::string_view target_id);

}  // namespace ov::platform::macos
