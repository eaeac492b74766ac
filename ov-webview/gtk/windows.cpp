// Windows: the GTK window around each web view, its events, the operations on
// it, the floating-panel behaviour of the indicator, and the monitors.
#include <fmt/format.h>

#include <cmath>

#include "ov-core/log.h"
#include "ov-webview/gtk/state.h"

namespace ov::webview {
namespace {

constexpr std::string_view kTarget = "ov_webview::gtk::windows";
// Can-join-all-spaces: the window shows on every workspace.
constexpr uint64_t kAllSpacesBehavior = 1u << 0;

Json label_detail(const std::string& label) { return Json{{"label", label}}; }

// std::lround rounds halves away from zero: 799.5 gives 800, and -0.5 gives -1.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

// Channels go from 0–255 to 0–1; for example, 128 becomes about 0.502.
GdkRGBA rgba(Color color) { return GdkRGBA{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0}; }

// A window that must not be resized keeps its size through equal minimum and
// maximum hints; GTK's own fixed size would follow the page's natural size.
void apply_size_hints(GtkWindowState& w, int width, int height) {
  // A fixed size takes precedence over minimums. A resizable window with only min_width 300 gets a
  // 300 × 0 minimum. With neither case, no hints call is made at all.
  GdkGeometry hints{};
  int mask = 0;
  if (!w.options.resizable) {
    hints.min_width = hints.max_width = width;
    hints.min_height = hints.max_height = height;
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else if (w.options.min_width || w.options.min_height) {
    hints.min_width = rounded(w.options.min_width.value_or(0));
    hints.min_height = rounded(w.options.min_height.value_or(0));
    mask = GDK_HINT_MIN_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, static_cast<GdkWindowHints>(mask));
}

// Returns null when there is no display or the display has no monitors.
GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  // X11 names a primary output only when one was chosen; the first one is then the primary.
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// GDK reports logical pixels; each value is multiplied by the integer scale, which is at least 1,
// to give physical pixels. A 1920 × 1080 monitor at scale 2 becomes 3840 × 2160. A monitor without
// a model name is called "Monitor <index+1>".
Monitor monitor_info(GdkMonitor* monitor, int index) {
  GdkRectangle frame{}, work{};
  gdk_monitor_get_geometry(monitor, &frame);
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  const char* model = gdk_monitor_get_model(monitor);
  return Monitor{
      .name = model && *model ? std::string(model) : fmt::format("Monitor {}", index + 1),
      .position = {frame.x * scale, frame.y * scale},
      .size = {static_cast<uint32_t>(frame.width * scale), static_cast<uint32_t>(frame.height * scale)},
      .work_position = {work.x * scale, work.y * scale},
      .work_size = {static_cast<uint32_t>(work.width * scale), static_cast<uint32_t>(work.height * scale)},
      .scale_factor = static_cast<double>(scale),
  };
}

// Centres the window on the primary monitor's work area (logical pixels).
void centre_window(GtkWindowState& w) {
  // Uses the window's current logical size with integer halving: a work area of 0,0 1920 × 1040
  // and an 800 × 600 window give the position (560, 220). Nothing happens without a monitor.
  GdkMonitor* monitor = primary_gdk_monitor();
  if (!monitor) return;
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  gtk_window_move(GTK_WINDOW(w.window), work.x + (work.width - width) / 2, work.y + (work.height - height) / 2);
}

// --- window signals -------------------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The host may prevent the request. Returning TRUE then stops GTK from destroying the window.
  // Otherwise the close is marked as the user's, so on_destroy may ask the loop to end. With no
  // host attached, the close simply goes ahead.
  auto* w = static_cast<GtkWindowState*>(data);
  WindowEvent request(WindowEvent::Kind::CloseRequested);
  if (auto* host = w->backend->current_host()) host->on_window_event(w->label, request);
  if (request.prevented()) return TRUE;
  w->closing_by_request = true;
  return FALSE;
}

// Disconnects every handler that was given this state as its data, on the window, the view and the
// view's content manager, so no signal reaches the state once it is freed.
void forget_window(GtkWindowState& w) {
  g_signal_handlers_disconnect_by_data(w.window, &w);
  if (w.view) {
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w.view), &w);
  }
}

// The label and flag are copied first, because the state is moved into `owned` and freed when this
// function returns, after the host has been told. `labels` changes under the mutex, since other
// threads read it. `last` is taken under the same lock, so it matches that change.
void on_destroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  auto& s = *w->backend;
  const std::string label = w->label;
  const bool asked = w->closing_by_request;
  forget_window(*w);
  std::unique_ptr<GtkWindowState> owned;
  if (auto it = s.windows.find(label); it != s.windows.end()) {
    owned = std::move(it->second);
    s.windows.erase(it);
  }
  bool last;
  {
    std::lock_guard lock(s.mutex);
    s.labels.erase(label);
    last = s.labels.empty();
  }
  BackendHost* host = s.current_host();
  // Without a host the window is still forgotten and removed, but no event is sent.
  if (!host) return;
  WindowEvent destroyed(WindowEvent::Kind::Destroyed);
  host->on_window_event(label, destroyed);
  // As on any desktop: the last window closed by the user asks the loop to end.
  if (last && asked) host->on_loop_exit_request();
}

// Returning FALSE lets GTK's own focus handling run as well.
gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* w = static_cast<GtkWindowState*>(data);
  WindowEvent focus(event->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
  if (auto* host = w->backend->current_host()) host->on_window_event(w->label, focus);
  return FALSE;
}

}  // namespace

int window_scale(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

// The map is moved out, and the moved-from map cleared so that it is surely empty. Each window's
// handlers are disconnected before its widget is destroyed, so on_destroy never runs here. The
// states are freed when `all` goes out of scope.
void GtkBackend::State::destroy_all_windows() {
  // The end of the run: no events any more, the windows simply go.
  auto all = std::move(windows);
  windows.clear();
  {
    std::lock_guard lock(mutex);
    labels.clear();
  }
  for (auto& [label, w] : all) {
    forget_window(*w);
    gtk_widget_destroy(w->window);
  }
}

// --- creation -------------------------------------------------------------------------

Result<> GtkBackend::create_window(const WindowOptions& options) {
  // The call is recorded on the caller's thread, and `options` is copied into the loop job.
  auto& s = *state_;
  s.record("create_window", Json{{"label", options.label},
                                 {"url", options.url},
                                 {"width", options.width},
                                 {"height", options.height},
                                 {"visible", options.visible}});
  return s.on_loop([&s, options]() -> Result<> {
    if (s.find(options.label)) return std::unexpected(fmt::format("a window labelled \"{}\" already exists", options.label));
    auto owned = std::make_unique<GtkWindowState>();
    auto& w = *owned;
    w.backend = &s;
    w.label = options.label;
    w.options = options;
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(w.window);
    gtk_window_set_title(window, options.title.c_str());
    // The default size and the size hints use the same rounded numbers; a fixed-size window is
    // held there by the hints.
    gtk_window_set_default_size(window, rounded(options.width), rounded(options.height));
    apply_size_hints(w, rounded(options.width), rounded(options.height));
    gtk_window_set_decorated(window, options.decorations);
    gtk_window_set_keep_above(window, options.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
    // A window created unfocused never takes the focus on its own, not even when mapped.
    gtk_window_set_accept_focus(window, options.focused);
    gtk_window_set_focus_on_map(window, options.focused);
    // The RGBA visual must be chosen before the window is realised, so it is set here, before the
    // window is shown.
    if (options.transparent) {
      // Without a visual with alpha (no compositing) the page's clear parts show black.
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window))) {
        gtk_widget_set_visual(w.window, visual);
      }
      gtk_widget_set_app_paintable(w.window, TRUE);
    }

    s.attach_page(w);
    if (options.transparent) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w.view, &clear);
    } else if (options.background) {
      const GdkRGBA color = rgba(*options.background);
      webkit_web_view_set_background_color(w.view, &color);
    }
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));

    // Handlers get `&w`, which stays valid because the state lives on the heap; moving the
    // unique_ptr into `windows` later does not move it.
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
    g_signal_connect(w.window, "destroy", G_CALLBACK(on_destroy), &w);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_change), &w);
    g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_change), &w);
    // Centring uses the default size, since the window has not been shown yet.
    if (options.center) centre_window(w);

    {
      // The label becomes visible to other threads only once the window is fully built.
      std::lock_guard lock(s.mutex);
      s.labels.insert(options.label);
    }
    s.windows[options.label] = std::move(owned);
    if (options.visible) gtk_widget_show(w.window);
    // An empty URL leaves the view without a page.
    if (!options.url.empty()) webkit_web_view_load_uri(w.view, options.url.c_str());
    return {};
  });
}

// Answers from `labels` under the mutex, with no round trip to the loop thread.
bool GtkBackend::window_exists(const std::string& label) const {
  std::lock_guard lock(state_->mutex);
  return state_->labels.contains(label);
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::lock_guard lock(state_->mutex);
  return {state_->labels.begin(), state_->labels.end()};
}

// --- operations ---------------------------------------------------------------------------

Result<> GtkBackend::show(const std::string& label) {
  state_->record("show", label_detail(label));
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    gtk_widget_show(w.window);
    return {};
  });
}

Result<> GtkBackend::hide(const std::string& label) {
  state_->record("hide", label_detail(label));
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    gtk_widget_hide(w.window);
    return {};
  });
}

// Presenting a hidden window would show it, so a hidden window is left as it is.
Result<> GtkBackend::set_focus(const std::string& label) {
  state_->record("set_focus", label_detail(label));
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    // Focus goes to a window on screen; a hidden one is not shown by it.
    if (gtk_widget_get_visible(w.window)) gtk_window_present(GTK_WINDOW(w.window));
    return {};
  });
}

Result<> GtkBackend::center(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    centre_window(w);
    return {};
  });
}

// Goes through delete-event, so on_delete runs and the host can still refuse.
Result<> GtkBackend::close(const std::string& label) {
  state_->record("close", label_detail(label));
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    // As the close button would: the application may still keep the window.
    gtk_window_close(GTK_WINDOW(w.window));
    return {};
  });
}

// on_destroy runs inside gtk_widget_destroy and frees the state. closing_by_request stays false,
// so no loop-exit request follows.
Result<> GtkBackend::destroy(const std::string& label) {
  state_->record("destroy", label_detail(label));
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    gtk_widget_destroy(w.window);  // `w` is gone after this
    return {};
  });
}

Result<bool> GtkBackend::is_visible(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<bool> { return gtk_widget_get_visible(w.window); });
}

// A window that was never realised has no GdkWindow and counts as not minimised.
Result<bool> GtkBackend::is_minimized(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<bool> {
    GdkWindow* native = gtk_widget_get_window(w.window);
    return native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<> GtkBackend::unminimize(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    gtk_window_deiconify(GTK_WINDOW(w.window));
    return {};
  });
}

Result<bool> GtkBackend::is_maximized(const std::string& label) {
  return state_->with_window(label,
                             [](GtkWindowState& w) -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(w.window)); });
}

Result<> GtkBackend::maximize(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    gtk_window_maximize(GTK_WINDOW(w.window));
    return {};
  });
}

// The logical position is multiplied by the window's scale: (100, 50) at scale 2 gives (200, 100).
Result<PhysicalPosition> GtkBackend::outer_position(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<PhysicalPosition> {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    const int scale = window_scale(w.window);
    return PhysicalPosition{x * scale, y * scale};
  });
}

// A mapped window reports its frame extents, decorations included; otherwise only the client size
// is known. Negative values become 0.
Result<PhysicalSize> GtkBackend::outer_size(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<PhysicalSize> {
    const int scale = window_scale(w.window);
    GdkWindow* native = gtk_widget_get_window(w.window);
    int width = 0, height = 0;
    if (native && gtk_widget_get_mapped(w.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    }
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)), static_cast<uint32_t>(std::max(0, height * scale))};
  });
}

// The check is written so that NaN fails too. The hints are applied again before the resize, so a
// fixed-size window accepts its new size: 640.4 × 480.6 becomes 640 × 481.
Result<> GtkBackend::set_size(const std::string& label, double width, double height) {
  state_->record("set_size", Json{{"label", label}, {"width", width}, {"height", height}});
  return state_->with_window(label, [width, height](GtkWindowState& w) -> Result<> {
    if (!(width >= 1 && height >= 1)) return std::unexpected(std::string("a window is at least 1 x 1"));
    apply_size_hints(w, rounded(width), rounded(height));
    gtk_window_resize(GTK_WINDOW(w.window), rounded(width), rounded(height));
    return {};
  });
}

Result<> GtkBackend::set_background_color(const std::string& label, Color color) {
  return state_->with_window(label, [color](GtkWindowState& w) -> Result<> {
    const GdkRGBA value = rgba(color);
    webkit_web_view_set_background_color(w.view, &value);
    return {};
  });
}

Result<> GtkBackend::navigate(const std::string& label, const std::string& url) {
  state_->record("navigate", Json{{"label", label}, {"url", url}});
  return state_->with_window(label, [url](GtkWindowState& w) -> Result<> {
    // The navigation filter decides as for any other navigation of the page.
    webkit_web_view_load_uri(w.view, url.c_str());
    return {};
  });
}

// The index is found by scanning, so a monitor without a model gets the same fallback name as in
// available_monitors. No monitor gives an empty optional, not an error.
Result<std::optional<Monitor>> GtkBackend::primary_monitor() {
  return state_->on_loop([]() -> Result<std::optional<Monitor>> {
    GdkMonitor* monitor = primary_gdk_monitor();
    if (!monitor) return std::optional<Monitor>();
    GdkDisplay* display = gdk_display_get_default();
    int index = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) index = i;
    }
    return std::optional<Monitor>(monitor_info(monitor, index));
  });
}

// A missing display is an error here, unlike primary_monitor, which answers with an empty
// optional.
Result<std::vector<Monitor>> GtkBackend::available_monitors() {
  return state_->on_loop([]() -> Result<std::vector<Monitor>> {
    std::vector<Monitor> monitors;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(std::string("no display"));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      monitors.push_back(monitor_info(gdk_display_get_monitor(display, i), i));
    }
    return monitors;
  });
}

// --- the floating panel -----------------------------------------------------------------

Result<> GtkBackend::set_position(const std::string& label, double x, double y) {
  state_->record("set_position", Json{{"label", label}, {"x", x}, {"y", y}});
  return state_->with_window(label, [x, y](GtkWindowState& w) -> Result<> {
    gtk_window_move(GTK_WINDOW(w.window), rounded(x), rounded(y));
    return {};
  });
}

Result<> GtkBackend::set_always_on_top(const std::string& label, bool on) {
  return state_->with_window(label, [on](GtkWindowState& w) -> Result<> {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), on);
    return {};
  });
}

Result<> GtkBackend::set_visible_on_all_workspaces(const std::string& label, bool on) {
  return state_->with_window(label, [on](GtkWindowState& w) -> Result<> {
    if (on)
      gtk_window_stick(GTK_WINDOW(w.window));
    else
      gtk_window_unstick(GTK_WINDOW(w.window));
    return {};
  });
}

Result<> GtkBackend::set_focusable(const std::string& label, bool on) {
  return state_->with_window(label, [on](GtkWindowState& w) -> Result<> {
    gtk_window_set_accept_focus(GTK_WINDOW(w.window), on);
    gtk_window_set_focus_on_map(GTK_WINDOW(w.window), on);
    return {};
  });
}

// A null region gives the window back its normal input shape.
Result<> GtkBackend::set_ignore_cursor_events(const std::string& label, bool on) {
  state_->record("set_ignore_cursor_events", Json{{"label", label}, {"on", on}});
  return state_->with_window(label, [on](GtkWindowState& w) -> Result<> {
    // An empty input shape lets every click through to what lies below; the X
    // server does this itself, whatever the window manager.
    if (on) {
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, nothing);
      cairo_region_destroy(nothing);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
    return {};
  });
}

// Does nothing to the window, but still fails for an unknown label.
Result<> GtkBackend::set_has_shadow(const std::string& label, bool) {
  // An undecorated GTK window draws no shadow of its own; a compositor's is not ours to change.
  return state_->with_window(label, [](GtkWindowState&) -> Result<> { return {}; });
}

// The type hint can only be set before the window is realised; afterwards only the focus settings
// change, and Converted is still returned.
Result<PanelConversion> GtkBackend::make_nonactivating_panel(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<PanelConversion> {
    GtkWindow* window = GTK_WINDOW(w.window);
    // A window that never accepts the input focus: clicking it leaves the
    // keyboard with the application the user is typing in.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    if (!gtk_widget_get_realized(w.window)) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    return PanelConversion::Converted;
  });
}

// The value is clamped to 0–1, so 1.5 becomes 1.0 and -0.2 becomes 0.0.
Result<> GtkBackend::set_alpha(const std::string& label, double alpha) {
  state_->record("set_alpha", Json{{"label", label}, {"alpha", alpha}});
  return state_->with_window(label, [alpha](GtkWindowState& w) -> Result<> {
    // Takes effect where a compositor blends windows; elsewhere the window stays opaque.
    gtk_widget_set_opacity(w.window, std::clamp(alpha, 0.0, 1.0));
    return {};
  });
}

// Any positive level keeps the window above others; zero or below clears that.
Result<> GtkBackend::set_window_level(const std::string& label, int64_t level) {
  return state_->with_window(label, [level](GtkWindowState& w) -> Result<> {
    gtk_window_set_keep_above(GTK_WINDOW(w.window), level > 0);
    return {};
  });
}

// Returns the value last stored by set_collection_behavior, or 0 for a new window.
Result<uint64_t> GtkBackend::collection_behavior(const std::string& label) {
  return state_->with_window(label, [](GtkWindowState& w) -> Result<uint64_t> { return w.collection_behavior; });
}

// The whole value is stored as given, but only bit 0 is acted on, and clearing it does not unstick
// the window.
Result<> GtkBackend::set_collection_behavior(const std::string& label, uint64_t behavior) {
  return state_->with_window(label, [behavior](GtkWindowState& w) -> Result<> {
    w.collection_behavior = behavior;
    if (behavior & kAllSpacesBehavior) gtk_window_stick(GTK_WINDOW(w.window));
    return {};
  });
}

// The raise happens only when the window has a GdkWindow by the time show returns.
Result<> GtkBackend::order_front_regardless(const std::string& label) {
  state_->record("order_front_regardless", label_detail(label));
  return state_->with_window(label, [](GtkWindowState& w) -> Result<> {
    gtk_widget_show(w.window);
    if (GdkWindow* native = gtk_widget_get_window(w.window)) gdk_window_raise(native);
    return {};
  });
}

}  // namespace ov::webview
