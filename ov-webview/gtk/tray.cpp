// The tray icon: an AppIndicator (StatusNotifierItem) with a GTK menu. The
// protocol passes icons by file, so each image is written as a PNG file into
// a private folder of the run.
#include <fmt/format.h>
#include <xcb/xcb.h>

#include "ov-core/log.h"
#include "ov-webview/gtk/state.h"

namespace ov::webview {
namespace {

// The widget's item id, kept on the widget itself.
constexpr const char* kItemIdKey = "ov-item-id";

// Runs on the loop thread when a clickable item fires; the id comes from the widget data
// build_menu stored, and with no host attached yet the click is dropped.
void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<GtkTrayState*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (!id) return;
  if (auto* host = tray->backend->current_host()) host->on_tray_menu(id);
}

// Builds the menu recursively, submenus included; each clickable item gets its own copy of its id,
// freed by g_free with the widget, and a handler holding `&tray`. The tray state must therefore
// outlive the menu, which is why destroy_all_trays destroys the menu first.
GtkWidget* build_menu(GtkTrayState& tray, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(tray, item.items));
        break;
      case MenuItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        // Set before the handler is connected: setting it activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    // Only plain and check items carry an id and a handler, so separators and submenu headers
    // never report a click.
    if (item.kind != MenuItem::Kind::Separator && item.kind != MenuItem::Kind::Submenu) {
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &tray);
    }
    // A disabled item stays in the menu; GTK refuses to activate it, and activate_tray_item checks
    // the same flag.
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

// Rebuilds the MenuItem tree from the widgets, the reverse of build_menu. A plain item keeps the
// kind of a default MenuItem, and a separator gets neither text nor id. The child list is freed
// here, but the widgets are only borrowed.
std::vector<MenuItem> read_menu(GtkWidget* menu) {
  std::vector<MenuItem> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = children; at; at = at->next) {
    GtkWidget* widget = GTK_WIDGET(at->data);
    MenuItem item;
    item.enabled = gtk_widget_get_sensitive(widget);
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      item.kind = MenuItem::Kind::Separator;
    } else {
      item.text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
        item.kind = MenuItem::Kind::Submenu;
        item.items = read_menu(sub);
      } else if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        item.kind = MenuItem::Kind::Check;
        item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
      }
      if (const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemIdKey))) item.id = id;
    }
    items.push_back(std::move(item));
  }
  g_list_free(children);
  return items;
}

// Depth-first search for the clickable item whose stored id equals `id`. Submenu headers are never
// matched themselves, only searched. The `!found` test ends the loop at the first hit, so with
// duplicate ids the earliest one in menu order wins.
GtkWidget* find_item(GtkWidget* menu, const std::string& id) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* at = children; at && !found; at = at->next) {
    GtkWidget* widget = GTK_WIDGET(at->data);
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      found = find_item(sub, id);
    } else if (const auto* own = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kItemIdKey));
               own && id == own) {
      found = widget;
    }
  }
  g_list_free(children);
  return found;
}

}  // namespace

namespace {

// Writes the image as "<id>-<n>.png" in the private folder; a new name for
// each image, since the panel keeps icons by name.
Result<std::filesystem::path> write_icon(GtkBackend::State& s, GtkTrayState& tray, const Image& icon) {
  // The pixels must be exactly width × height × 4 bytes, with the product formed in size_t; for
  // example, a 16 × 16 icon needs 1024 bytes. A zero dimension is refused too.
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) {
    return std::unexpected(std::string("image size mismatch"));
  }
  // The folder is made once per run, on first use, under the user's runtime directory.
  // g_mkdtemp_full rewrites the XXXXXX in place, which is why it gets pattern.data() and the
  // rewritten pattern is kept. Mode 0700 keeps the folder to the user.
  if (s.icon_dir.empty()) {
    const char* runtime = g_get_user_runtime_dir();
    std::string pattern = (std::filesystem::path(runtime) / "orvane-tray-XXXXXX").string();
    if (!g_mkdtemp_full(pattern.data(), 0700)) {
      return std::unexpected(fmt::format("no folder for the tray icon: {}", std::generic_category().message(errno)));
    }
    s.icon_dir = pattern;
  }
  // The pixbuf uses these bytes without copying them, so it gets a heap copy of its own, deleted
  // by the destroy callback when the pixbuf is freed. Each row is width × 4 bytes: 8 bits per
  // sample, RGB plus alpha.
  auto* copy = new Bytes(icon.rgba);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
      static_cast<int>(icon.width * 4), [](guchar*, gpointer p) { delete static_cast<Bytes*>(p); }, copy);
  // The serial goes up before use, so a tray's first file is "<id>-1.png", its next "<id>-2.png",
  // and so on.
  const auto file = s.icon_dir / fmt::format("{}-{}.png", tray.id, ++tray.icon_serial);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  // On failure the serial has already gone up, while icon_file still names the last good file.
  if (!saved) {
    std::string why = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected(fmt::format("the tray icon could not be written: {}", why));
  }
  std::error_code ec;
  // The old file goes only after the new one is saved; a failed removal is ignored through `ec`.
  if (!tray.icon_file.empty()) std::filesystem::remove(tray.icon_file, ec);
  tray.icon_file = file;
  return file;
}

// The indicator takes a theme folder and an icon name without extension, so the file path is split
// into its parent and its stem; the tray id is passed as the icon's description.
void show_icon(GtkTrayState& tray) {
  const auto dir = tray.icon_file.parent_path().string();
  const auto name = tray.icon_file.stem().string();
  app_indicator_set_icon_theme_path(tray.indicator, dir.c_str());
  app_indicator_set_icon_full(tray.indicator, name.c_str(), tray.id.c_str());
}

// Whether the desktop shows tray icons: a StatusNotifierWatcher on the session
// bus (what an AppIndicator registers with), or an XEmbed system tray on the
// screen (where it falls back to). Without either the icon would be nowhere.
bool tray_host_present(GtkBackend::State& s) {
  // Answers through two checks in turn; the X check runs only when the bus check did not find a
  // watcher.
  bool present = false;
  if (!s.session_bus_tried) {
    // Kept for the run: the tray icon shares this connection, and a session
    // connection whose last reference goes is closed under its other users.
    s.session_bus_tried = true;
    s.session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  if (GDBusConnection* bus = s.session_bus) {
    // NameHasOwner asks whether anyone owns the watcher's name, waiting at most 2000 ms. A failed
    // call leaves `present` false, and the X check follows.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    if (reply) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      present = owned;
      g_variant_unref(reply);
    }
  }
  if (present) return true;
  // xcb_connect with a null name uses $DISPLAY and reports its default screen, so screen 0 gives
  // "_NET_SYSTEM_TRAY_S0". The intern call passes only_if_exists = 1, so no atom is created; a
  // missing atom means no tray. xcb_disconnect runs even for a connection with an error, as xcb
  // expects.
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen);
  if (!xcb_connection_has_error(connection)) {
    const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    if (atom && atom->atom != XCB_ATOM_NONE) {
      xcb_get_selection_owner_reply_t* owner =
          xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
      present = owner && owner->owner != XCB_WINDOW_NONE;
      free(owner);
    }
    free(atom);
  }
  xcb_disconnect(connection);
  return present;
}

}  // namespace

// Sets each indicator passive before dropping it, so the panel takes the icon down. It also drops
// the session bus, and since session_bus_tried stays true, later calls do not fetch the bus again.
void GtkBackend::State::destroy_all_trays() {
  for (auto& [id, tray] : trays) {
    // The menu's items point at the tray state: they go first.
    if (tray->menu) gtk_widget_destroy(tray->menu);
    if (tray->indicator) {
      app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(tray->indicator);
    }
  }
  trays.clear();
  if (session_bus) g_object_unref(session_bus);
  session_bus = nullptr;
}

// The call is recorded on the caller's thread, and `options` is copied into the job run on the
// loop thread. The steps go in order: duplicate id, tray host, icon file, indicator, menu, then
// activation. The tray is stored only after all of them succeed.
Result<> GtkBackend::create_tray(const TrayIconOptions& options) {
  auto& s = *state_;
  s.record("create_tray", Json{{"id", options.id}, {"template", options.icon_is_template}});
  return s.on_loop([&s, options]() -> Result<> {
    if (s.trays.contains(options.id)) return std::unexpected(fmt::format("a tray icon \"{}\" already exists", options.id));
    if (!tray_host_present(s)) return std::unexpected(std::string("this desktop shows no tray icons"));
    auto tray = std::make_unique<GtkTrayState>();
    tray->backend = &s;
    tray->id = options.id;
    auto file = write_icon(s, *tray, options.icon);
    if (!file) return std::unexpected(file.error());
    const auto dir = file->parent_path().string();
    const auto name = file->stem().string();
    // The indicator is made with the icon's name and folder directly, so show_icon is not needed
    // here.
    tray->indicator = app_indicator_new_with_path(options.id.c_str(), name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!tray->indicator) return std::unexpected(std::string("the tray icon could not be created"));
    app_indicator_set_title(tray->indicator, options.tooltip.c_str());
    tray->menu = build_menu(*tray, options.menu);
    app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
    app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
    s.trays[options.id] = std::move(tray);
    return {};
  });
}

// The new menu is built and handed over before the old one is destroyed.
Result<> GtkBackend::set_tray_menu(const std::string& id, const std::vector<MenuItem>& menu) {
  auto& s = *state_;
  s.record("set_tray_menu", Json{{"id", id}});
  return s.on_loop([&s, id, menu]() -> Result<> {
    auto it = s.trays.find(id);
    if (it == s.trays.end()) return std::unexpected(fmt::format("no tray icon \"{}\"", id));
    auto& tray = *it->second;
    // Held across the swap: the indicator lets go of the old menu as it takes the new one.
    GtkWidget* previous = tray.menu ? GTK_WIDGET(g_object_ref(tray.menu)) : nullptr;
    tray.menu = build_menu(tray, menu);
    app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
    if (previous) {
      gtk_widget_destroy(previous);
      g_object_unref(previous);
    }
    return {};
  });
}

// `icon_is_template` only reaches the recording; the loop job never sees it.
Result<> GtkBackend::set_tray_icon(const std::string& id, const Image& icon, bool icon_is_template) {
  auto& s = *state_;
  s.record("set_tray_icon", Json{{"id", id}, {"template", icon_is_template}});
  // Panels here draw every icon as it is: a template image keeps its own colours.
  return s.on_loop([&s, id, icon]() -> Result<> {
    auto it = s.trays.find(id);
    if (it == s.trays.end()) return std::unexpected(fmt::format("no tray icon \"{}\"", id));
    auto& tray = *it->second;
    if (auto file = write_icon(s, tray, icon); !file) return std::unexpected(file.error());
    show_icon(tray);
    return {};
  });
}

// Any failure, whether an unknown tray, a tray without a menu, or the loop not answering, comes
// back as nullopt.
std::optional<std::vector<MenuItem>> GtkBackend::tray_menu(const std::string& id) const {
  auto& s = *state_;
  auto read = s.on_loop([&s, id]() -> Result<std::vector<MenuItem>> {
    auto it = s.trays.find(id);
    if (it == s.trays.end() || !it->second->menu) return std::unexpected(std::string("no tray icon"));
    return read_menu(it->second->menu);
  });
  if (!read) return std::nullopt;
  return *read;
}

// Activates the item as a click would, so on_item_activate reports it to the host, and a check
// item also flips its state. Returns false for a missing tray or item, a disabled item, or a loop
// that fails to answer.
bool GtkBackend::activate_tray_item(const std::string& tray_id, const std::string& item_id) {
  auto& s = *state_;
  auto done = s.on_loop([&s, tray_id, item_id]() -> Result<> {
    auto it = s.trays.find(tray_id);
    if (it == s.trays.end() || !it->second->menu) return std::unexpected(std::string("no tray icon"));
    GtkWidget* item = find_item(it->second->menu, item_id);
    if (!item || !gtk_widget_is_sensitive(item)) return std::unexpected(std::string("no such item"));
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    return {};
  });
  return done.has_value();
}

// The path of the last icon file written for the tray; it changes with each successful
// set_tray_icon.
std::optional<std::filesystem::path> GtkBackend::tray_icon_file(const std::string& id) const {
  auto& s = *state_;
  auto file = s.on_loop([&s, id]() -> Result<std::filesystem::path> {
    auto it = s.trays.find(id);
    if (it == s.trays.end()) return std::unexpected(std::string("no tray icon"));
    return it->second->icon_file;
  });
  if (!file) return std::nullopt;
  return *file;
}

}  // namespace ov::webview
