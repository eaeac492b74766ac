// Pointer tracking and the page's interactive regions: the panel lets clicks
// through everywhere except over its buttons, and turns a press and release
// over one button into "interactive-click".
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <set>
#include <system_error>

#include "app/indicator/indicator.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane::indicator {

namespace rt = ov::core::runtime;
namespace log = ov::core::log;

namespace {

// Field order is both the position of each value in the array form and the order object keys are
// checked in, so a region lacking several fields reports the first of them.
constexpr std::array<std::string_view, 5> kRegionFields{"id", "x", "y", "width", "height"};

// Any JSON number, integer or floating, is read as a double; a number written as a string is
// refused with the field's name.
std::expected<double, std::string> number_field(const Json& value, std::string_view name) {
  if (!value.is_number()) return std::unexpected(fmt::format("invalid type for field `{}`: expected a number", name));
  return value.get<double>();
}

// Both forms fill one table of five field pointers, so the type checks below serve objects and
// arrays alike; object keys beyond the five are ignored.
std::expected<Region, std::string> decode_region(const Json& value) {
  Region region;
  std::array<const Json*, 5> fields{};
  if (value.is_object()) {
    for (size_t i = 0; i < kRegionFields.size(); ++i) {
      auto it = value.find(kRegionFields[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", kRegionFields[i]));
      fields[i] = &*it;
    }
  } else if (value.is_array()) {
    // The length is checked first so every value[i] below is in range; ["a",1,2,3] fails with
    // length 4.
    if (value.size() != kRegionFields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected a region of 5 values", value.size()));
    }
    for (size_t i = 0; i < kRegionFields.size(); ++i) fields[i] = &value[i];
  } else {
    return std::unexpected(std::string("invalid type: expected a region"));
  }
  // The id is checked before the numbers, so a region bad in both reports the id.
  if (!fields[0]->is_string()) return std::unexpected(std::string("invalid type for field `id`: expected a string"));
  region.id = fields[0]->get<std::string>();
  // targets[i - 1] because slot 0 of fields holds the id.
  double* targets[] = {&region.x, &region.y, &region.width, &region.height};
  for (size_t i = 1; i < kRegionFields.size(); ++i) {
    auto n = number_field(*fields[i], kRegionFields[i]);
    if (!n) return std::unexpected(n.error());
    *targets[i - 1] = *n;
  }
  return region;
}

// The region containing the point, first in list order wins.
const Region* region_at(const std::optional<Rect>& frame, const std::vector<Region>& regions, double px, double py) {
  if (!frame) return nullptr;
  // The frame is in logical screen coordinates and half-open, so a point on its right or bottom
  // edge is outside; no frame means nothing is hit.
  if (!(frame->x <= px && px < frame->x + frame->width && frame->y <= py && py < frame->y + frame->height)) {
    return nullptr;
  }
  // Regions are local to the panel: with the frame at (790, 872), the point (845, 882) becomes
  // (55, 10).
  const double dx = px - frame->x;
  const double dy = py - frame->y;
  for (const auto& r : regions) {
    if (r.x <= dx && dx < r.x + r.width && r.y <= dy && dy < r.y + r.height) return &r;
  }
  return nullptr;
}

}  // namespace

// The first bad element ends decoding and its error is returned unchanged, without the element's
// index.
std::expected<std::vector<Region>, std::string> decode_regions(const Json& value) {
  if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a list of regions"));
  std::vector<Region> regions;
  regions.reserve(value.size());
  for (const auto& item : value) {
    auto region = decode_region(item);
    if (!region) return std::unexpected(region.error());
    regions.push_back(std::move(*region));
  }
  return regions;
}

std::expected<std::vector<Region>, std::string> decode_regions_text(std::string_view json_text) {
  // The reader keeps only one of two equal keys, so a repeated field of a
  // region object is caught while reading.
  std::vector<std::set<std::string>> objects;
  std::optional<std::string> duplicate;
  // Only the five known keys are tracked, so a repeated unknown key passes; the first duplicate
  // found is kept and later keys go unchecked.
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!objects.empty()) objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        // Keys of the objects that are the list's elements.
        if (depth != 2 || objects.empty() || duplicate) break;
        const auto key = parsed.get<std::string>();
        const bool known = std::find(kRegionFields.begin(), kRegionFields.end(), key) != kRegionFields.end();
        if (known && !objects.back().insert(key).second) duplicate = key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  Json value;
  try {
    // With exceptions off a parse error yields a discarded value instead; the catch turns any
    // exception that still escapes into the same error.
    value = Json::parse(json_text.begin(), json_text.end(), check, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::unexpected(std::string("not valid JSON"));
  }
  // The library parser stops at a NUL byte; no document holds one, so one
  // means bytes after the document.
  if (value.is_discarded() || json_text.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("not valid JSON"));
  // Duplicates are reported only for text that parsed, so invalid JSON takes precedence.
  if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
  return decode_regions(value);
}

// Matching is exact and case-sensitive; a "lang:" id needs at least one more character, hence the
// size of 6.
bool is_clickable_region(std::string_view id) {
  static constexpr std::array<std::string_view, 6> kButtons{"pill",        "cancel",      "dictAdd",
                                                            "langDismiss", "dictDismiss", "failureAction"};
  if (std::find(kButtons.begin(), kButtons.end(), id) != kButtons.end()) return true;
  return id.size() >= 6 && id.starts_with("lang:");
}

// No frame, a point outside it, or a point over no region all give "none".
std::string hit_test(const std::optional<Rect>& frame, const std::vector<Region>& regions, double px, double py) {
  const Region* r = region_at(frame, regions, px, py);
  return r ? r->id : std::string("none");
}

// --- the tracker ------------------------------------------------------------------------

struct Indicator::Tracker {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = true;
  bool tick = false;
};

void Indicator::start_pointer_tracker() {
  // A second call while a tracker exists does nothing.
  if (tracker_) return;
  auto tracker = std::make_shared<Tracker>();
  // The scale is fixed when tracking starts; zero, negative or NaN scales count as 1, and cursor
  // positions are divided by it to get logical points.
  const double scale = geometry().scale > 0 ? geometry().scale : 1.0;
  // The thread holds only a weak handle to the application and copies of the clock and job sender,
  // so it ends on its own once the application is gone or a post is refused.
  auto body = [tracker, scale, weak = app_, clock = clock_, self = self_] {
    std::optional<std::pair<double, double>> last;
    bool left = false;
    if (auto handle = weak.lock()) {
      // A button already held when tracking starts makes no press.
      left = (handle->backend().pressed_mouse_buttons() & ov::webview::kLeftMouseButton) != 0;
    }
    std::unique_lock lock(tracker->mutex);
    while (tracker->running) {
      lock.unlock();
      bool delivered = true;
      if (auto handle = weak.lock()) {
        auto& backend = handle->backend();
        if (auto pointer = backend.cursor_position()) {
          const std::pair<double, double> position{pointer->x / scale, pointer->y / scale};
          // A hover is posted only when the pointer moved, so a still pointer sends nothing to the
          // indicator thread.
          if (position != last) {
            last = position;
            delivered =
                self.post([position](Indicator& indicator) { indicator.update_indicator_hover(false, position); });
          }
          const bool now_left = (backend.pressed_mouse_buttons() & ov::webview::kLeftMouseButton) != 0;
          // A change of the left button is posted with the same position; it is skipped when the
          // hover post just failed, since the loop ends then.
          if (delivered && now_left != left) {
            left = now_left;
            delivered = self.post([position, now_left](Indicator& indicator) {
              indicator.handle_pointer_button(position.first, position.second, now_left);
            });
          }
        }
      } else {
        delivered = false;
      }
      lock.lock();
      // The lock is still held on break and is released when the thread body returns.
      if (!delivered) break;
      // The clock ends the pause; the wait itself is not one on the clock, so
      // an idle tracker never counts as a thread parked on it.
      tracker->tick = false;
      auto tick = clock->schedule_after(kTrackerTick, [tracker] {
        std::lock_guard guard(tracker->mutex);
        tracker->tick = true;
        tracker->cv.notify_all();
      });
      tracker->cv.wait(lock, [&] { return tracker->tick || !tracker->running; });
      // Cancelling after waking covers a stop that arrived before the tick, so no tick stays
      // scheduled.
      tick.cancel();
    }
  };
  // tracker_ is set only after the thread started, so a failed start leaves a later call free to
  // try again.
  try {
    rt::spawn_thread("ov-indicator-cursor", std::move(body)).detach();
  } catch (const std::system_error&) {
    // Without the tracker only hover and click reports are lost.
    return;
  }
  tracker_ = std::move(tracker);
}

// Clearing running under the mutex and notifying wakes a waiting thread at once, without waiting
// for its tick; the thread keeps its own reference until it exits.
void Indicator::stop_pointer_tracker() {
  if (!tracker_) return;
  {
    std::lock_guard lock(tracker_->mutex);
    tracker_->running = false;
    tracker_->cv.notify_all();
  }
  tracker_.reset();
}

// Same conversion as the tracker, but using the geometry as it is now.
std::optional<std::pair<double, double>> Indicator::read_pointer() {
  auto handle = app();
  if (!handle) return std::nullopt;
  auto pointer = handle->backend().cursor_position();
  if (!pointer) return std::nullopt;
  const double scale = geometry().scale > 0 ? geometry().scale : 1.0;
  return std::pair{pointer->x / scale, pointer->y / scale};
}

// --- hover, buttons, regions ------------------------------------------------------------------

void Indicator::update_indicator_hover(bool force, std::optional<std::pair<double, double>> position) {
  // Without a window, or with the panel hidden, only "none" is reported and click-through is left
  // as it is.
  if (!window_present_ || !shown_) {
    send_interactive_state("none", force);
    return;
  }
  if (!position) position = read_pointer();
  // Without a pointer position nothing is hit, so the panel lets clicks through.
  const Region* region = position ? region_at(window_frame_, regions_, position->first, position->second) : nullptr;
  set_click_through(region == nullptr);
  send_interactive_state(region ? region->id : std::string("none"), force);
}

void Indicator::send_interactive_state(const std::string& region, bool force) {
  // An unchanged region is not sent again unless forced.
  if (!force && region == last_interactive_state_) return;
  last_interactive_state_ = region;
  Json payload = Json::object();
  payload["region"] = region;
  emit("interactive-state", std::move(payload));
}

void Indicator::handle_pointer_button(double x, double y, bool pressed) {
  if (!window_present_ || !shown_) return;
  if (pressed) {
    // The press records whatever is hit, including "none" or a region that cannot click; the
    // release decides.
    pressed_region_ = hit_test(window_frame_, regions_, x, y);
    return;
  }
  // The press is cleared before any check, so one press never yields two clicks.
  const std::string was = std::exchange(pressed_region_, "none");
  if (was == "none") return;
  // Dragging off the button before releasing cancels the click.
  if (hit_test(window_frame_, regions_, x, y) != was || !is_clickable_region(was)) return;
  Json payload = Json::object();
  payload["region"] = was;
  emit("interactive-click", std::move(payload));
}

void Indicator::set_interactive_regions(std::vector<Region> regions) {
  regions_ = std::move(regions);
  // The page learns at once which of its new regions is under the pointer.
  update_indicator_hover(true);
}

// The none report is not forced, so after a hide that already reported none nothing is sent; the
// tracker is stopped as well.
void Indicator::reset_indicator_interaction() {
  send_interactive_state("none", false);
  regions_.clear();
  pressed_region_ = "none";
  stop_pointer_tracker();
}

}  // namespace orvane::indicator
