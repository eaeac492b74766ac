#pragma once
// The focus memory: which window or application gets the text of a dictation,
// with the last application seen as the fallback when the system cannot say.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace ov::platform {
class Platform;
}

namespace orvane::recording {

struct FocusTarget;

struct FocusMemory {
  std::mutex mutex;
  // The last application identified at a recording start; guarded by `mutex`.
  std::optional<std::string> remembered;
  // Turns the unidentified-focus warning into a silent unknown status.
  std::atomic<bool> suppress_warning{false};
};

// Which window or application has the keyboard focus at a start, remembering
// an identified application for the next start that finds none. Blocking.
FocusTarget capture_focus_target(ov::platform::Platform& platform, FocusMemory& memory);

}  // namespace orvane::recording
