// The desktop's services: message boxes, notifications, the clipboard,
// opening links and files, the appearance, and the pointer.
#include <fmt/format.h>
#include <libnotify/notify.h>
#include <xcb/xcb.h>

#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"
#include "ov-webview/gtk/state.h"
#include "ov-webview/opener.h"

namespace ov::webview {
namespace {

constexpr std::string_view kNotifyTarget = "ov_webview::gtk::services";

struct BoxLink {
  GtkBackend::State* backend;
  OpenBox* box;
};

// Runs on the loop thread when a box's button is pressed or gtk_dialog_response is called on it.
// The box is looked up by address, so a box already taken out of the list, as by
// destroy_open_boxes, is ignored.
void on_box_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* link = static_cast<BoxLink*>(data);
  auto& s = *link->backend;
  std::unique_ptr<OpenBox> owned;
  for (auto it = s.boxes.begin(); it != s.boxes.end(); ++it) {
    if (it->get() == link->box) {
      owned = std::move(*it);
      s.boxes.erase(it);
      break;
    }
  }
  if (!owned) return;
  {
    std::lock_guard lock(s.mutex);
    // The count is read from other threads by open_message_boxes, so it changes only under the
    // mutex.
    --s.open_box_count;
  }
  // The callback is taken out before the handlers are disconnected: disconnecting runs the
  // closure's destroy notify, which deletes the BoxLink, so neither link nor data may be used
  // after the next line.
  auto on_answer = std::move(owned->on_answer);
  g_signal_handlers_disconnect_by_data(dialog, data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Called last, once the list, the count and the dialog are settled, so the callback may open
  // another box. Only the OK button counts as a yes; cancel and any other response give false.
  if (on_answer) on_answer(response == GTK_RESPONSE_OK);
}

// Info, and any kind not listed, falls through to GTK_MESSAGE_INFO.
GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

Result<> launch_default_for(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  // The launch can fail without setting an error, so a fixed reason stands in.
  std::string why = error ? error->message : "no application opens it";
  if (error) g_error_free(error);
  return std::unexpected(why);
}

Result<std::string> file_uri(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string why = error ? error->message : "not an absolute path";
    if (error) g_error_free(error);
    return std::unexpected(why);
  }
  std::string text(uri);
  g_free(uri);
  return text;
}

Theme current_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  // Either setting makes the theme dark. With prefer-dark off, "Adwaita:dark" gives Dark and
  // "Adwaita" gives Light.
  const bool dark_name = name && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark") ||
                                  g_str_has_suffix(name, ":dark"));
  g_free(name);
  return prefer_dark || dark_name ? Theme::Dark : Theme::Light;
}

// The X connection kept for pointer queries, and the root window of its screen.
struct PointerConnection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
};

}  // namespace

// --- message boxes ------------------------------------------------------------------------

void GtkBackend::State::destroy_open_boxes() {
  // Moving and then clearing leaves boxes empty whatever the move left behind, before any widget
  // is destroyed.
  auto all = std::move(boxes);
  boxes.clear();
  {
    std::lock_guard lock(mutex);
    open_box_count = 0;
  }
  // Unanswered: their callbacks go without being called.
  for (auto& box : all) gtk_widget_destroy(box->dialog);
}

void GtkBackend::show_message_box(const MessageBox& box, std::function<void(bool)> on_answer) {
  auto& s = *state_;
  // GTK may be touched only on the loop thread, so other callers re-post the same call there,
  // moving the box and the callback into it.
  if (!s.on_loop_thread()) {
    s.post([this, box, on_answer = std::move(on_answer)]() mutable { show_message_box(box, std::move(on_answer)); });
    return;
  }
  s.record("message_box",
           Json{{"title", box.title}, {"text", box.text}, {"parent", box.parent ? Json(*box.parent) : Json()}});
  GtkWindow* parent = nullptr;
  if (box.parent) {
    // A parent label that names no known window leaves the dialog without a parent.
    if (auto* w = s.find(*box.parent)) parent = GTK_WINDOW(w->window);
  }
  // The title goes through "%s" so that percent signs in it are shown as they are, not read as a
  // format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(box.kind),
                                             GTK_BUTTONS_NONE, "%s", box.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", box.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), box.title.c_str());
  // The cancel button is added first, so it sits before OK; OK is labelled "OK" unless a label is
  // given.
  if (box.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), box.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), box.ok_label.value_or("OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  auto owned = std::make_unique<OpenBox>(OpenBox{dialog, std::move(on_answer)});
  // The link lives on the heap for as long as the handler. The destroy notify frees it when the
  // handler is disconnected or the dialog is finalized.
  auto* link = new BoxLink{&s, owned.get()};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_box_response), link,
                        [](gpointer data, GClosure*) { delete static_cast<BoxLink*>(data); }, GConnectFlags(0));
  s.boxes.push_back(std::move(owned));
  std::optional<bool> queued;
  {
    std::lock_guard lock(s.mutex);
    // Counted before any queued answer is applied, so the decrement in on_box_response has
    // something to balance.
    ++s.open_box_count;
    if (!s.dialog_answers.empty()) {
      queued = s.dialog_answers.front();
      s.dialog_answers.pop_front();
    }
  }
  gtk_widget_show(dialog);
  // A queued answer, taken first in, first out with one per box, is applied at once.
  // on_box_response then runs before this function returns, so such a box never stays open.
  if (queued) gtk_dialog_response(GTK_DIALOG(dialog), *queued ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
}

void GtkBackend::queue_dialog_answer(bool confirm) {
  std::lock_guard lock(state_->mutex);
  state_->dialog_answers.push_back(confirm);
}

size_t GtkBackend::open_message_boxes() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_box_count;
}

bool GtkBackend::answer_message_box(bool confirm) {
  auto& s = *state_;
  auto done = s.on_loop([&s, confirm]() -> Result<> {
    if (s.boxes.empty()) return std::unexpected(std::string("no message box is open"));
    // The oldest open box is answered. The result is false when none is open or when on_loop
    // reports a failure.
    gtk_dialog_response(GTK_DIALOG(s.boxes.front()->dialog), confirm ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    return {};
  });
  return done.has_value();
}

// --- notifications ------------------------------------------------------------------------

// Shows the notifications queued for it, one after another, until it is
// stopped; the one being shown when it is stopped still goes out.
void GtkNotifier::serve(const std::shared_ptr<GtkNotifier>& self) {
  // The notification library's connection is the process's: one left by an
  // earlier backend still names the service that owned the bus name then, and
  // a notification sent through it before the change of owner is seen is lost.
  if (notify_is_initted()) notify_uninit();
  std::unique_lock lock(self->mutex);
  while (true) {
    // Wakes for a stop or for work. Stop is checked first, so notifications still queued when it
    // is set are dropped.
    self->wake.wait(lock, [&] { return self->stop || !self->queue.empty(); });
    if (self->stop) return;
    Notification next = std::move(self->queue.front());
    self->queue.pop_front();
    // The lock is released for the D-Bus round trip, so notify() can keep queueing while a
    // notification is being shown.
    lock.unlock();
    // Initialisation is tried again for each notification until it succeeds, so a service that
    // starts late is still reached.
    if (!notify_is_initted() && !notify_init(self->app_name.c_str())) {
      core::log::warn(kNotifyTarget, "The notification service is unavailable");
    } else {
      NotifyNotification* note = notify_notification_new(next.title.c_str(), next.body.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(note, &error)) {
        core::log::warn(kNotifyTarget, "The notification could not be shown: {}", error ? error->message : "unknown");
      }
      if (error) g_error_free(error);
      g_object_unref(note);
    }
    lock.lock();
  }
}

Result<> GtkBackend::notify(const Notification& notification) {
  auto& s = *state_;
  if (s.options.record) {
    std::lock_guard lock(s.mutex);
    s.calls.push_back({"notify", Json{{"title", notification.title}}});
    s.notifications.push_back(notification);
  }
  // Shown by a thread of its own: the desktop's service answers over D-Bus, a
  // round trip that the caller (a core thread, the dictation's among them)
  // would otherwise wait for, or the bus's time-out when the service hangs.
  auto& notifier = s.notifier;
  std::lock_guard lock(notifier->mutex);
  // Once the notifier is stopped, every later notification is refused rather than queued.
  if (notifier->stop) return std::unexpected(std::string("the notification service is closed"));
  if (!notifier->started) {
    // The thread starts on the first notification. The lambda holds its own shared_ptr, so the
    // notifier outlives this backend's state if need be. If spawning fails, started stays false
    // and the next call tries again.
    auto started = core::runtime::try_spawn_thread("ov-notify", [notifier] { GtkNotifier::serve(notifier); });
    if (!started) return std::unexpected(fmt::format("the notification could not be shown: {}", started.error()));
    // It holds what it uses and ends on its own once stopped; a hung desktop
    // service then delays nobody's exit.
    started->detach();
    notifier->started = true;
  }
  notifier->queue.push_back(notification);
  notifier->wake.notify_one();
  return {};
}

// --- opening ------------------------------------------------------------------------------

Result<> GtkBackend::open_url(const std::string& url) {
  state_->record("open_url", Json{{"url", url}});
  // Handed over re-serialised: text that is not a URL never reaches a handler.
  auto href = url_for_opener(url);
  // The opener's reason for rejecting the URL is passed back unchanged.
  if (!href) return std::unexpected(href.error());
  return launch_default_for(*href);
}

Result<> GtkBackend::open_path(const std::string& path) {
  state_->record("open_path", Json{{"path", path}});
  auto uri = file_uri(path);
  if (!uri) return std::unexpected(uri.error());
  return launch_default_for(*uri);
}

Result<> GtkBackend::reveal_path(const std::string& path) {
  state_->record("reveal_path", Json{{"path", path}});
  // The folder that holds the item, opened in the file manager.
  auto uri = file_uri(std::filesystem::path(path).parent_path().string());
  if (!uri) return std::unexpected(uri.error());
  return launch_default_for(*uri);
}

// --- clipboard ----------------------------------------------------------------------------

Result<std::string> GtkBackend::read_clipboard_text() {
  auto& s = *state_;
  s.record("read_clipboard_text", Json::object());
  if (s.on_loop_thread()) {
    // On the loop thread the blocking call is used, since posting and then waiting here would wait
    // on this same thread. A clipboard with no text gives an empty string.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string copy = text ? text : "";
    g_free(text);
    return copy;
  }
  using Done = core::runtime::Completion<std::string>;
  auto done = std::make_shared<Done>();
  // The request is asynchronous. The completion is shared so that a reply arriving after the wait
  // has timed out still has somewhere to go.
  const bool posted = s.post([done] {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer data) {
          // Takes back the heap copy of the shared_ptr that was handed over as user data, so it is
          // freed once the reply is set.
          std::unique_ptr<std::shared_ptr<Done>> done(static_cast<std::shared_ptr<Done>*>(data));
          (*done)->set(text ? text : "");
        },
        new std::shared_ptr<Done>(done));
  });
  if (!posted) return std::unexpected(std::string("the event loop is not running"));
  auto text = done->wait_for(*core::runtime::SystemClock::instance(), kLoopWait);
  if (!text) return std::unexpected(std::string("the clipboard did not answer in time"));
  return *text;
}

Result<> GtkBackend::write_clipboard_text(const std::string& text) {
  auto& s = *state_;
  // The text itself is user content and stays out of the record.
  s.record("write_clipboard_text", Json::object());
  // The text is captured by value, because the lambda runs on the loop thread after this frame may
  // be gone. Its length is passed, so the string need not be read up to a terminator.
  return s.on_loop([text]() -> Result<> {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(), static_cast<gint>(text.size()));
    return {};
  });
}

Result<> GtkBackend::write_clipboard_image(uint32_t width, uint32_t height, const Bytes& rgba) {
  auto& s = *state_;
  // The buffer must hold exactly four bytes per pixel: 2 by 3 needs 24 bytes. The product is taken
  // in size_t so that large sizes do not wrap in 32 bits.
  if (width == 0 || height == 0 || rgba.size() != size_t{width} * height * 4) {
    return std::unexpected(std::string("image size mismatch"));
  }
  s.record("write_clipboard_image", Json{{"width", width}, {"height", height}});
  return s.on_loop([width, height, rgba]() -> Result<> {
    // The pixbuf uses this buffer without copying it. The buffer belongs to the pixbuf and is
    // deleted by the destroy callback when the pixbuf is finalized; the unref below drops only
    // this function's own reference.
    auto* copy = new Bytes(rgba);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width), static_cast<int>(height),
        static_cast<int>(width * 4), [](guchar*, gpointer p) { delete static_cast<Bytes*>(p); }, copy);
    gtk_clipboard_set_image(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), pixbuf);
    g_object_unref(pixbuf);
    return {};
  });
}

// --- appearance ---------------------------------------------------------------------------

Result<Theme> GtkBackend::theme(const std::string& label) {
  // The window's state goes unused: the theme is read from settings shared by the whole app, so
  // every window gets the same answer.
  return state_->with_window(label, [](GtkWindowState&) -> Result<Theme> { return current_theme(); });
}

Result<> GtkBackend::set_app_theme(std::optional<Theme> theme) {
  auto& s = *state_;
  s.record("set_app_theme", Json{{"theme", !theme ? "system" : *theme == Theme::Dark ? "dark" : "light"}});
  return s.on_loop([&s, theme]() -> Result<> {
    GtkSettings* settings = gtk_settings_get_default();
    // The desktop's own preference is saved on the first call. A later call with no theme restores
    // it: a desktop that started dark, then set to Light, returns to dark.
    if (!s.initial_prefer_dark) {
      gboolean initial = FALSE;
      g_object_get(settings, "gtk-application-prefer-dark-theme", &initial, nullptr);
      s.initial_prefer_dark = initial;
    }
    // The pages follow through prefers-color-scheme.
    const gboolean dark = theme ? (*theme == Theme::Dark) : *s.initial_prefer_dark;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
    return {};
  });
}

// --- the pointer --------------------------------------------------------------------------

namespace {

// A connection of its own, so that any thread may ask without the loop.
PointerConnection* pointer_connection(GtkBackend::State& s) {
  // The connection is tried only once. After a failure, or after close_pointer_display, this
  // function returns null for good, because the flag is never reset. Callers hold pointer_mutex.
  if (!s.pointer_display_tried) {
    s.pointer_display_tried = true;
    int screen_number = 0;
    // A null display name means the DISPLAY environment variable is used. The screen number it
    // names chooses which root window is queried.
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && roots.rem; ++i) xcb_screen_next(&roots);
    if (!roots.rem) {
      xcb_disconnect(connection);
      return nullptr;
    }
    s.pointer_display = new PointerConnection{connection, roots.data->root};
  }
  return static_cast<PointerConnection*>(s.pointer_display);
}

std::optional<xcb_query_pointer_reply_t> query_pointer(GtkBackend::State& s) {
  // The mutex is held across the whole round trip, so only one request at a time uses the shared
  // connection.
  std::lock_guard lock(s.pointer_mutex);
  auto* pointer = pointer_connection(s);
  if (!pointer) return std::nullopt;
  xcb_query_pointer_reply_t* reply =
      xcb_query_pointer_reply(pointer->connection, xcb_query_pointer(pointer->connection, pointer->root), nullptr);
  if (!reply) return std::nullopt;
  // The reply is copied out, because xcb allocates it with malloc and the caller must free it.
  xcb_query_pointer_reply_t copy = *reply;
  free(reply);
  return copy;
}

}  // namespace

void GtkBackend::State::close_pointer_display() {
  std::lock_guard lock(pointer_mutex);
  if (auto* pointer = static_cast<PointerConnection*>(pointer_display)) {
    xcb_disconnect(pointer->connection);
    delete pointer;
  }
  // Only the pointer is cleared; pointer_display_tried stays set, so no new connection is made
  // afterwards.
  pointer_display = nullptr;
}

Result<PointerPosition> GtkBackend::cursor_position() {
  auto reply = query_pointer(*state_);
  if (!reply) return std::unexpected(std::string("the pointer cannot be read"));
  // The coordinates are relative to the root window, that is, the whole screen.
  return PointerPosition{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

uint32_t GtkBackend::pressed_mouse_buttons() {
  auto reply = query_pointer(*state_);
  // An unreadable pointer reads as no buttons pressed.
  if (!reply) return 0;
  uint32_t buttons = 0;
  if (reply->mask & XCB_KEY_BUT_MASK_BUTTON_1) buttons |= kLeftMouseButton;
  // X's button 3 sets bit 1 and button 2 sets bit 2.
  if (reply->mask & XCB_KEY_BUT_MASK_BUTTON_3) buttons |= 1u << 1;
  if (reply->mask & XCB_KEY_BUT_MASK_BUTTON_2) buttons |= 1u << 2;
  return buttons;
}

}  // namespace ov::webview
