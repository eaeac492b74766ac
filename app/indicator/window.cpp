// The indicator's window: creation as a non-activating panel, placement,
// reveal after paint, hiding and loss.
#include <cmath>

#include "app/indicator/indicator.h"
#include "ov-core/log.h"
#include "ov-webview/assets.h"

namespace orvane::indicator {

namespace rt = ov::core::runtime;
namespace log = ov::core::log;
using ov::webview::Application;

namespace {

// kCloseWait, kHideWait and kGeometryWait bound how long the indicator thread blocks; kLoadTimeout
// is how long after creation the page has to report ready before a warning is logged.
constexpr auto kCloseWait = std::chrono::milliseconds(500);
constexpr auto kHideWait = std::chrono::milliseconds(1000);
constexpr auto kGeometryWait = std::chrono::seconds(1);
constexpr auto kLoadTimeout = std::chrono::seconds(10);
// Window creation is a main-thread step the indicator has to wait for.
constexpr auto kCreateWait = std::chrono::seconds(10);
// Gap in logical pixels between the panel's bottom edge and the bottom of the monitor frame.
constexpr double kBottomMargin = 88;
// The panel grows with the monitor scale, but never by more than this factor.
constexpr double kMaxGrowth = 1.25;
constexpr int64_t kPanelLevel = 1000;
// Keeps the other bits, clears move-to-active-space, full-screen-primary and
// full-screen-none; adds can-join-all-spaces and full-screen-auxiliary.
constexpr uint64_t kKeptBehavior = 0x7187c;
constexpr uint64_t kAddedBehavior = 0x101;
// Alpha used while the panel is ordered front before its state has painted; reveal_indicator later
// sets full alpha.
constexpr double kHiddenAlpha = 0.01;

// Run after each page load other than Started: it stops text selection and clears the body's focus
// and blur handlers.
constexpr std::string_view kUnselectableScript =
    "document.body.style.webkitUserSelect='none';document.body.style.userSelect='none';document.body.onfocus=null;"
    "document.body.onblur=null;";

// Alpha, level and collection behaviour as a floating panel on every space.
void apply_panel_behavior(ov::webview::Backend& backend, const std::string& label) {
  // The bits are changed only when the current behaviour could be read; the result of setting them
  // is ignored.
  if (auto behavior = backend.collection_behavior(label)) {
    (void)backend.set_collection_behavior(label, (*behavior & kKeptBehavior) | kAddedBehavior);
  }
}

void convert_to_panel(Application& app) {
  auto& backend = app.backend();
  const std::string label(kIndicatorLabel);
  // Without a native window there is nothing to convert.
  if (!backend.set_has_shadow(label, false)) return;
  auto outcome = backend.make_nonactivating_panel(label);
  if (!outcome) return;
  // Converted and ClassUnavailable pass silently; the other two outcomes warn that a click may
  // take focus.
  switch (*outcome) {
    case ov::webview::PanelConversion::Converted:
    case ov::webview::PanelConversion::ClassUnavailable:
      break;
    case ov::webview::PanelConversion::Incompatible:
      log::warn(kIndicatorTarget, "Indicator may take focus from the app you are typing in when clicked [E-WIN-13]");
      break;
    case ov::webview::PanelConversion::NoActivationPrevention:
      log::warn(kIndicatorTarget,
                "Indicator may take focus from the app you are typing in when clicked, as this macOS has no call to "
                "stop it [E-WIN-13]");
      break;
  }
}

Rect logical(ov::webview::PhysicalPosition position, ov::webview::PhysicalSize size, double scale) {
  // A monitor without a usable scale is taken as unscaled.
  const double s = scale > 0 && std::isfinite(scale) ? scale : 1.0;
  // Physical pixels are divided by the scale: a monitor 2880 pixels wide at scale 2 is 1440
  // logical pixels wide.
  return Rect{position.x / s, position.y / s, size.width / s, size.height / s};
}

}  // namespace

Rect indicator_frame(const MonitorGeometry& geometry, double width, double height) {
  // Example: scale 2 is capped to 1.25, so a 340x120 pill becomes 425x150. On a frame at x 0,
  // width 1440, x = floor(720 - 212.5 + 0.5) = 508. On a frame at y 0, height 900, y = floor(900 -
  // 150 - 88 + 0.5) = 662. A non-positive scale means no growth.
  const double g = geometry.scale > 0 ? std::min(geometry.scale, kMaxGrowth) : 1.0;
  const double w = std::floor(width * g + 0.5);
  const double h = std::floor(height * g + 0.5);
  const auto& f = geometry.frame;
  return Rect{std::floor(f.x + (f.width * 0.5 - w * 0.5) + 0.5), std::floor(f.y + f.height - h - kBottomMargin + 0.5),
              w, h};
}

// --- main-thread hand-over ----------------------------------------------------------

void Indicator::warn_update_failed() {
  // Only the first failed hand-over logs; later ones return here while the flag stays set.
  if (update_failure_warned_) return;
  update_failure_warned_ = true;
  log::warn(kIndicatorTarget, "Indicator update could not run [E-WIN-06]");
}

void Indicator::on_main(std::function<void(Application&)> work) {
  auto handle = app();
  // The post fails when the application handle is gone or the loop refuses it; the closure holds
  // only a weak application, so a queued job does not keep it alive.
  const bool posted = handle && handle->post([weak = app_, work = std::move(work)] {
    if (auto locked = weak.lock()) work(*locked);
  });
  if (!posted) warn_update_failed();
}

template <class T>
std::expected<T, Indicator::MainWait> Indicator::ask_main(std::function<T(Application&)> work, rt::Duration limit) {
  using Answer = std::optional<T>;
  // Settles the wait also when the loop drops the closure unrun.
  struct Reply {
    std::shared_ptr<rt::Completion<Answer>> done = std::make_shared<rt::Completion<Answer>>();
    ~Reply() { done->set(std::nullopt); }
  };
  auto reply = std::make_shared<Reply>();
  auto done = reply->done;
  auto handle = app();
  const bool posted = handle && handle->post([weak = app_, work = std::move(work), reply = std::move(reply)] {
    if (auto locked = weak.lock()) reply->done->set(work(*locked));
  });
  // The strong handle is dropped before blocking, so the wait does not hold the application alive.
  handle.reset();
  if (!posted) {
    warn_update_failed();
    return std::unexpected(MainWait::NotDispatched);
  }
  // No value within the limit means TimedOut. A nullopt, set by Reply's destructor when the
  // closure never ran its work (the loop dropped it or the application was gone), means
  // NotDispatched. Otherwise the work's result is returned.
  auto answer = done->wait_for(*clock_, limit);
  if (!answer) return std::unexpected(MainWait::TimedOut);
  if (!*answer) return std::unexpected(MainWait::NotDispatched);
  return std::move(**answer);
}

// --- creation ----------------------------------------------------------------------------

void Indicator::create_indicator_window() {
  // A window still present is kept; otherwise a new one is built under the next generation number,
  // which becomes current only once creation succeeds.
  if (window_present_) return;
  page_ready_ = false;
  const auto geo = geometry();
  const auto pill = surface_size(IndicatorSurface::Pill);
  const Rect frame = indicator_frame(geo, pill.width, pill.height);
  const uint64_t generation = window_counter_ + 1;

  // Waits for the previous window's destruction to be reported, since the new window reuses the
  // same label; if time runs out it only warns and creation goes ahead.
  if (auto previous = std::exchange(destroyed_signal_, nullptr)) {
    if (!previous->wait_for(*clock_, kCloseWait)) {
      log::warn(kIndicatorTarget, "Indicator took longer than {} ms to close before reopening [E-WIN-08]",
                kCloseWait.count());
    }
  }

  // Created hidden, unfocused and at pill size; showing is done later through alpha and ordering.
  ov::webview::WindowOptions options{
      .label = std::string(kIndicatorLabel),
      .url = ov::webview::asset_url("/recording-indicator-canvas.html"),
      .title = "Recording Indicator",
      .width = frame.width,
      .height = frame.height,
      .visible = false,
      .center = false,
      .resizable = false,
      .decorations = false,
      .transparent = true,
      .always_on_top = true,
      .skip_taskbar = true,
      .focused = false,
  };
  // on_window_event sets this when the window is destroyed, and the next creation waits on it.
  auto destroyed = std::make_shared<rt::Completion<bool>>();
  auto built = ask_main<bool>(
      [options, link = link_, generation, destroyed](Application& handle) {
        {
          // The window's handlers learn which window they serve before it can report anything.
          std::lock_guard lock(link->mutex);
          link->generation = generation;
          link->destroyed = destroyed;
        }
        return handle.create_window(options).has_value();
      },
      kCreateWait);
  // On failure window_counter_ and window_present_ stay as they were, so a later call tries again
  // with the same generation.
  if (!built || !*built) {
    log::error(kIndicatorTarget, "Indicator window could not be created [E-WIN-05]");
    return;
  }
  window_counter_ = generation;
  destroyed_signal_ = destroyed;
  on_main(convert_to_panel);

  last_placement_ = Placement{frame, geo};
  window_frame_ = frame;
  window_generation_ = generation;
  shown_ = false;
  window_present_ = true;
  apply_placement(frame);

  // Carries the generation, so a timeout left over from an earlier window is ignored.
  post_after(kLoadTimeout, [generation](Indicator& self) { self.on_load_timeout(generation); });
  // Forced, so the new window gets the setting even when click_through_ already holds true.
  set_click_through(true, /*force=*/true);
}

void Indicator::on_load_timeout(uint64_t generation) {
  // Only warns; the window is left as it is.
  if (!window_present_ || generation != window_generation_ || page_ready_) return;
  log::warn(kIndicatorTarget, "Indicator did not finish loading within {} s [E-WIN-24]", kLoadTimeout.count());
}

void Indicator::on_page_load_started(uint64_t generation) {
  if (window_present_ && generation == window_generation_) page_ready_ = false;
}

void Indicator::on_window_destroyed(uint64_t generation) {
  // A report about an older window can arrive after a newer one was created, and is ignored.
  if (!window_present_ || generation != window_generation_) return;
  log::warn(kIndicatorTarget, "Indicator window closed unexpectedly [E-WIN-15]");
  reset_indicator_interaction();
  window_present_ = false;
  shown_ = false;
  pending_events_.clear();
  page_ready_ = false;
}

// --- placement -------------------------------------------------------------------------

std::optional<MonitorGeometry> Indicator::measure_geometry() {
  auto measured = ask_main<std::optional<MonitorGeometry>>(
      [](Application& handle) -> std::optional<MonitorGeometry> {
        auto& backend = handle.backend();
        std::optional<ov::webview::Monitor> monitor;
        // Prefers the primary monitor, then the first listed one; with neither, the caller falls
        // back to kDefaultGeometry.
        if (auto primary = backend.primary_monitor(); primary && *primary) monitor = **primary;
        if (!monitor) {
          if (auto all = backend.available_monitors(); all && !all->empty()) monitor = all->front();
        }
        if (!monitor) return std::nullopt;
        // The full frame and the work area are converted with the same scale, which is also kept
        // unconverted.
        return MonitorGeometry{logical(monitor->position, monitor->size, monitor->scale_factor),
                               logical(monitor->work_position, monitor->work_size, monitor->scale_factor),
                               monitor->scale_factor};
      },
      kGeometryWait);
  if (!measured) return std::nullopt;
  return *measured;
}

MonitorGeometry Indicator::geometry() {
  // Measured once and cached; a failed or timed-out measurement caches the default geometry, so it
  // is not measured again while the cache is set.
  if (!cached_geometry_) cached_geometry_ = measure_geometry().value_or(kDefaultGeometry);
  return *cached_geometry_;
}

// Recomputes the frame for a new size from the cached geometry; nothing happens while no window
// exists.
void Indicator::place_indicator(double width, double height) {
  if (!window_present_) return;
  const auto geo = geometry();
  const Rect frame = indicator_frame(geo, width, height);
  window_frame_ = frame;
  last_placement_ = Placement{frame, geo};
  apply_placement(frame);
}

void Indicator::apply_placement(const Rect& frame) {
  // The warned flag is shared with each closure, so a run of failures logs once and a success arms
  // the warning again.
  on_main([frame, warned = placement_warned_](Application& handle) {
    auto& backend = handle.backend();
    const std::string label(kIndicatorLabel);
    const bool placed = backend.set_position(label, frame.x, frame.y).has_value() &&
                        backend.set_size(label, frame.width, frame.height).has_value();
    if (placed) {
      warned->store(false);
    } else if (!warned->exchange(true)) {
      log::warn(kIndicatorTarget, "Indicator could not be positioned [E-WIN-09]");
    }
  });
}

// --- showing and hiding ------------------------------------------------------------------

void Indicator::raise_indicator_panel() {
  on_main([](Application& handle) {
    auto& backend = handle.backend();
    const std::string label(kIndicatorLabel);
    (void)backend.set_always_on_top(label, true);
    (void)backend.set_visible_on_all_workspaces(label, true);
    (void)backend.set_window_level(label, kPanelLevel);
    apply_panel_behavior(backend, label);
  });
}

void Indicator::bring_indicator_front() {
  on_main([](Application& handle) {
    auto& backend = handle.backend();
    const std::string label(kIndicatorLabel);
    (void)backend.set_alpha(label, kHiddenAlpha);
    apply_panel_behavior(backend, label);
    (void)backend.order_front_regardless(label);
  });
  if (last_placement_) apply_placement(last_placement_->frame);
}

void Indicator::reveal_indicator() {
  on_main([](Application& handle) { (void)handle.backend().set_alpha(std::string(kIndicatorLabel), 1.0); });
}

void Indicator::hide_indicator_window() {
  auto hidden = ask_main<bool>(
      [](Application& handle) {
        if (!handle.backend().hide(std::string(kIndicatorLabel))) {
          log::warn(kIndicatorTarget, "Indicator could not be hidden [E-WIN-11]");
        }
        // Returns true even when hiding fails, since that case is logged here; the caller reports
        // only a wait that ran out.
        return true;
      },
      kHideWait);
  // NotDispatched has already been logged by ask_main through warn_update_failed.
  if (!hidden && hidden.error() == MainWait::TimedOut) {
    log::warn(kIndicatorTarget, "Indicator did not hide within {} ms [E-WIN-07]", kHideWait.count());
  }
}

void Indicator::set_click_through(bool on, bool force) {
  // Skips the backend call when the value is unchanged, unless forced.
  if (click_through_ == on && !force) return;
  click_through_ = on;
  on_main(
      [on](Application& handle) { (void)handle.backend().set_ignore_cursor_events(std::string(kIndicatorLabel), on); });
}

void Indicator::set_indicator_focusable(bool on) {
  on_main([on](Application& handle) { (void)handle.backend().set_focusable(std::string(kIndicatorLabel), on); });
}

// --- reveal after paint ---------------------------------------------------------------------

void Indicator::on_reveal_failsafe(uint64_t generation) {
  // Only the failsafe of the reveal still pending acts; a paint report resets the generation, and
  // a newer reveal replaces it.
  if (pending_reveal_generation_ != generation) return;
  waiting_for_paint_ = false;
  pending_reveal_generation_.reset();
  if (window_present_ && shown_) reveal_indicator();
}

void Indicator::on_visual_state_painted(const std::optional<std::string>& session) {
  // Ignores paints for another session or none, and paints nobody waits for; resetting the
  // generation also makes the pending failsafe do nothing.
  if (!session || session != session_state.current_session_id || !waiting_for_paint_) return;
  waiting_for_paint_ = false;
  pending_reveal_generation_.reset();
  if (window_present_ && shown_) reveal_indicator();
}

void Indicator::on_indicator_resize_painted(double /*width*/, double /*height*/) {
  // Every resize while shown takes effect at once; no resize waits for its paint.
}

// --- the framework's handlers of the window --------------------------------------------------

void IndicatorService::on_page_load(Application& handle, ov::webview::PageLoad event) {
  // The generation is read under the mutex because the main-thread creation job writes it, and it
  // is passed on so the indicator can ignore an old window's page.
  if (event == ov::webview::PageLoad::Started) {
    uint64_t generation;
    {
      std::lock_guard lock(link_->mutex);
      generation = link_->generation;
    }
    sender_.post([generation](Indicator& indicator) { indicator.on_page_load_started(generation); });
    return;
  }
  (void)handle.backend().eval_script(std::string(kIndicatorLabel), std::string(kUnselectableScript));
}

void IndicatorService::on_window_event(Application& /*handle*/, ov::webview::WindowEvent& event, bool quitting) {
  // Only destruction is handled; every other window event is left alone.
  if (event.kind() != ov::webview::WindowEvent::Kind::Destroyed) return;
  uint64_t generation;
  {
    std::lock_guard lock(link_->mutex);
    generation = link_->generation;
    // A later creation need not wait for this window any more.
    if (link_->destroyed) link_->destroyed->set(true);
  }
  // During quit the destroyed signal is still set, but the indicator is not told, so no loss is
  // logged.
  if (quitting) return;
  sender_.post([generation](Indicator& indicator) { indicator.on_window_destroyed(generation); });
}

}  // namespace orvane::indicator
