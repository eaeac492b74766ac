// The headless backend's floating panels and pointer.
#include <fmt/format.h>

#include "ov-webview/headless.h"

namespace ov::webview {

void HeadlessBackend::set_pointer(PointerPosition position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

void HeadlessBackend::set_mouse_buttons(uint32_t buttons) {
  std::lock_guard lock(mutex_);
  mouse_buttons_ = buttons;
}

void HeadlessBackend::set_panel_conversion(PanelConversion outcome) {
  std::lock_guard lock(mutex_);
  panel_conversion_ = outcome;
}

// Records first, then looks for the window, so calls() lists the operation even when a scripted
// failure or a missing window ends it. A scripted failure returns before the lookup, and the
// window is untouched in both cases. `change` runs while `mutex_` is held, so it must not call any
// member that takes the lock.
template <class F>
Result<> HeadlessBackend::panel_op(std::string op, const std::string& label, Json detail, F change) {
  std::lock_guard lock(mutex_);
  detail["label"] = label;
  if (auto r = record_locked(std::move(op), std::move(detail)); !r) return r;
  auto* w = find_locked(label);
  if (!w) return std::unexpected(fmt::format("no window \"{}\"", label));
  change(*w);
  return {};
}

// The logical position is kept as given. The physical one uses the first monitor's scale, or 1
// with no monitors, and truncates toward zero: x = 100.7 at scale 2 gives 201.
Result<> HeadlessBackend::set_position(const std::string& label, double x, double y) {
  return panel_op("set_position", label, Json{{"x", x}, {"y", y}}, [&](Window& w) {
    w.panel.position = LogicalPosition{x, y};
    const double scale = options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor;
    w.position = {static_cast<int32_t>(x * scale), static_cast<int32_t>(y * scale)};
  });
}

Result<> HeadlessBackend::set_always_on_top(const std::string& label, bool on) {
  return panel_op("set_always_on_top", label, Json{{"on", on}}, [&](Window& w) { w.panel.always_on_top = on; });
}

Result<> HeadlessBackend::set_visible_on_all_workspaces(const std::string& label, bool on) {
  return panel_op("set_visible_on_all_workspaces", label, Json{{"on", on}},
                  [&](Window& w) { w.panel.all_workspaces = on; });
}

Result<> HeadlessBackend::set_focusable(const std::string& label, bool on) {
  return panel_op("set_focusable", label, Json{{"on", on}}, [&](Window& w) { w.panel.focusable = on; });
}

Result<> HeadlessBackend::set_ignore_cursor_events(const std::string& label, bool on) {
  return panel_op("set_ignore_cursor_events", label, Json{{"on", on}},
                  [&](Window& w) { w.panel.ignore_cursor_events = on; });
}

// Only the script text is appended to the panel and nothing runs it. The recorded detail holds
// just the label, not the script.
Result<> HeadlessBackend::eval_script(const std::string& label, const std::string& script) {
  return panel_op("eval_script", label, Json::object(), [&](Window& w) { w.panel.scripts.push_back(script); });
}

Result<> HeadlessBackend::set_has_shadow(const std::string& label, bool on) {
  return panel_op("set_has_shadow", label, Json{{"on", on}}, [&](Window& w) { w.panel.shadow = on; });
}

// The outcome set by set_panel_conversion is read under the lock and is not used up, so it holds
// for every later conversion. Converted and NoActivationPrevention mark the window nonactivating;
// any other outcome clears the mark. A failure or missing window answers the error instead of an
// outcome.
Result<PanelConversion> HeadlessBackend::make_nonactivating_panel(const std::string& label) {
  PanelConversion outcome = PanelConversion::Converted;
  auto done = panel_op("make_nonactivating_panel", label, Json::object(), [&](Window& w) {
    outcome = panel_conversion_;
    w.panel.nonactivating = outcome == PanelConversion::Converted || outcome == PanelConversion::NoActivationPrevention;
  });
  if (!done) return std::unexpected(done.error());
  return outcome;
}

Result<> HeadlessBackend::set_alpha(const std::string& label, double alpha) {
  return panel_op("set_alpha", label, Json{{"alpha", alpha}}, [&](Window& w) { w.panel.alpha = alpha; });
}

Result<> HeadlessBackend::set_window_level(const std::string& label, int64_t level) {
  return panel_op("set_window_level", label, Json{{"level", level}}, [&](Window& w) { w.panel.level = level; });
}

// Unlike the pointer reads, this read is recorded and can be scripted to fail through
// "collection_behavior".
Result<uint64_t> HeadlessBackend::collection_behavior(const std::string& label) {
  uint64_t behavior = 0;
  auto done = panel_op("collection_behavior", label, Json::object(),
                       [&](Window& w) { behavior = w.panel.collection_behavior; });
  if (!done) return std::unexpected(done.error());
  return behavior;
}

Result<> HeadlessBackend::set_collection_behavior(const std::string& label, uint64_t behavior) {
  return panel_op("set_collection_behavior", label, Json{{"behavior", behavior}},
                  [&](Window& w) { w.panel.collection_behavior = behavior; });
}

// Only makes the window visible; focus and minimised state stay as they were.
Result<> HeadlessBackend::order_front_regardless(const std::string& label) {
  return panel_op("order_front_regardless", label, Json::object(), [&](Window& w) { w.visible = true; });
}

Result<PointerPosition> HeadlessBackend::cursor_position() {
  std::lock_guard lock(mutex_);
  // Sampled every few milliseconds while a panel shows: never recorded.
  if (auto it = failures_.find("cursor_position"); it != failures_.end()) return std::unexpected(it->second);
  // The last value given to set_pointer, or a default-constructed position before any.
  return pointer_;
}

// Always fails whatever the label, even for a window that does not exist.
Result<Image> HeadlessBackend::snapshot(const std::string&) {
  return std::unexpected(std::string("the headless backend draws nothing"));
}

// Zero until set_mouse_buttons. It is neither recorded nor subject to a scripted failure.
uint32_t HeadlessBackend::pressed_mouse_buttons() {
  std::lock_guard lock(mutex_);
  return mouse_buttons_;
}

}  // namespace ov::webview
