#include "app/recording/focus.h"

#include "app/recording/records.h"
#include "ov-platform/platform.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kTarget = "orvane_lib::recording::focus";

}  // namespace

FocusTarget capture_focus_target(ov::platform::Platform& platform, FocusMemory& memory) {
  // The framework cannot say which of its windows has the keyboard focus;
  // such a window counts as not focused, and the frontmost application decides.
  if (auto id = platform.frontmost_target_id()) {
    std::lock_guard lock(memory.mutex);
    memory.remembered = *id;
    return FocusTarget{.target = *id, .remembered = std::nullopt, .status = FocusStatus::App};
  }
  {
    std::lock_guard lock(memory.mutex);
    if (memory.remembered) {
      return FocusTarget{.target = memory.remembered,
                         .remembered = memory.remembered,
                         .status = FocusStatus::Fallback};
    }
  }
  if (memory.suppress_warning.load()) return FocusTarget{};
  ov::core::log::warn(kTarget, "Couldn't identify the focused app at recording start [E-FOC-01]");
  return FocusTarget{.status = FocusStatus::Failed};
}

}  // namespace orvane::recording
