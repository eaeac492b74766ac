// ov-tray-host: the least a desktop needs to show tray icons, for measuring the
// application as it lives on a desktop with a panel. It owns the status-notifier
// watcher's name on the session bus (DBUS_SESSION_BUS_ADDRESS), accepts every
// icon that registers, and says a host is there to draw them. It draws nothing.
//
// Once the name is owned it writes "ready" and a newline on descriptor 3 when
// that is open (else on standard output), as Xvfb and dbus-daemon name where
// they listen; each registration goes to standard error. It ends on SIGINT or
// SIGTERM, when the bus goes, or, with status 1, when the name is taken.
#include <gio/gio.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

struct Host {
  GMainLoop* loop = nullptr;
  std::vector<std::string> items;
  int status = 0;
};

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (g_str_equal(method, "RegisterStatusNotifierItem")) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An item names its bus name or only its object path (then the caller's name is meant).
    std::string item = service && service[0] == '/' ? std::string(sender) + service : std::string(service ? service : "");
    std::fprintf(stderr, "ov-tray-host: registered %s\n", item.c_str());
    host->items.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, kWatcherPath, kWatcherName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer data) {
  auto* host = static_cast<Host*>(data);
  if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
  if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& item : host->items) g_variant_builder_add(&items, "s", item.c_str());
  return g_variant_builder_end(&items);
}

void say_ready() {
  const int fd = ::fcntl(3, F_GETFD) != -1 ? 3 : STDOUT_FILENO;
  const char line[] = "ready\n";
  (void)!::write(fd, line, sizeof(line) - 1);
  if (fd == 3) ::close(3);
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer) { say_ready(); }

void on_name_lost(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  std::fprintf(stderr, "ov-tray-host: %s\n",
               bus ? "another program owns the status-notifier watcher" : "no session bus");
  host->status = 1;
  g_main_loop_quit(host->loop);
}

gboolean on_stop_signal(gpointer data) {
  g_main_loop_quit(static_cast<Host*>(data)->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  Host host;
  host.loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGINT, on_stop_signal, &host);
  g_unix_signal_add(SIGTERM, on_stop_signal, &host);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "ov-tray-host: no session bus: %s\n", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return 1;
  }
  // The bus going away ends the host rather than the process being killed by it.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_signal_connect_swapped(bus, "closed", G_CALLBACK(g_main_loop_quit), host.loop);

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  const guint object = g_dbus_connection_register_object(bus, kWatcherPath, node->interfaces[0], &vtable, &host,
                                                         nullptr, &error);
  if (!object) {
    std::fprintf(stderr, "ov-tray-host: %s\n", error ? error->message : "cannot serve the watcher");
    if (error) g_error_free(error);
    return 1;
  }
  const guint owner = g_bus_own_name_on_connection(bus, kWatcherName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                   on_name_acquired, on_name_lost, &host, nullptr);
  g_main_loop_run(host.loop);

  g_bus_unown_name(owner);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  g_main_loop_unref(host.loop);
  return host.status;
}
