#include "app/recording/focus.h"

#include <mutex>

#include "app/app.h"
#include "ov-core/log.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kTarget = "orvane_lib::recording::focus";

}  // namespace

FocusTarget capture_focus_target(App& app) {
  // The framework cannot say which of its windows has the keyboard focus;
  // such a window counts as not focused, and the frontmost application decides.
  if (auto id = app.platform_object->frontmost_target_id()) {
    std::lock_guard lock(app.focus_target_mutex);
    app.remembered_focus_target = *id;
    return FocusTarget{.target = *id, .remembered = std::nullopt, .status = FocusStatus::App};
  }
  {
    std::lock_guard lock(app.focus_target_mutex);
    if (app.remembered_focus_target) {
      return FocusTarget{.target = app.remembered_focus_target,
                         .remembered = app.remembered_focus_target,
                         .status = FocusStatus::Fallback};
    }
  }
  if (app.suppress_focus_warning.load()) return FocusTarget{};
  ov::core::log::warn(kTarget, "Couldn't identify the focused app at recording start [E-FOC-01]");
  return FocusTarget{.status = FocusStatus::Failed};
}

}  // namespace orvane::recording
