// A desktop notification service for the window tests: owns
// org.freedesktop.Notifications on the session bus and writes one JSON line
// per Notify call ({"app", "summary", "body", "desktopEntry", "id"}) to the
// record file. It touches the ready file once the name is owned and ends on
// SIGTERM/SIGINT or when the bus goes away.
//
// usage: notification_daemon RECORD_FILE READY_FILE
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Runs a GLib main loop that answers notification calls on the session bus and logs them for a
// test to read. `main` parses the introspection XML, asks for the bus name and then waits in the
// loop; `onCall` handles the incoming methods. The callbacks share one `Daemon` on the stack of
// `main`, which outlives the loop. The object is registered before the name is acquired, and the
// ready file follows the name, so a client that waits for that file finds a working service.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s" name="app_name"/>
      <arg direction="in" type="u" name="replaces_id"/>
      <arg direction="in" type="s" name="app_icon"/>
      <arg direction="in" type="s" name="summary"/>
      <arg direction="in" type="s" name="body"/>
      <arg direction="in" type="as" name="actions"/>
      <arg direction="in" type="a{sv}" name="hints"/>
      <arg direction="in" type="i" name="expire_timeout"/>
      <arg direction="out" type="u" name="id"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u" name="id"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s" name="name"/>
      <arg direction="out" type="s" name="vendor"/>
      <arg direction="out" type="s" name="version"/>
      <arg direction="out" type="s" name="spec_version"/>
    </method>
    <signal name="NotificationClosed"><arg type="u" name="id"/><arg type="u" name="reason"/></signal>
    <signal name="ActionInvoked"><arg type="u" name="id"/><arg type="s" name="action_key"/></signal>
  </interface>
</node>)XML";

// Reason sent with `NotificationClosed` when the closing came from a `CloseNotification` call.
constexpr guint32 kClosedByCall = 3;

// State shared by the bus callbacks and `main`. `exitStatus` stays 0 when a signal ends the loop
// and becomes 1 when registration fails or the name is lost.
struct Daemon {
  std::string recordPath;
  std::string readyPath;
  GMainLoop* loop = nullptr;
  guint32 lastId = 0;
  int exitStatus = 0;
};

// Appends one line per call; line breaks inside a text are escaped by `dump`, so a record cannot
// span lines. Invalid UTF-8 is replaced, since the default handler would throw through the C
// callback. The flush comes before the stream test so that a failed write shows up there; it is
// reported, and the caller still gets its id.
void record(Daemon& d, const nlohmann::json& line) {
  std::ofstream out(d.recordPath, std::ios::app);
  out << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  out.flush();
  if (!out) std::fprintf(stderr, "notification_daemon: cannot write %s\n", d.recordPath.c_str());
}

// Each branch completes the invocation exactly once, which also gives up the reference to it; it
// must not be used afterwards.
void onCall(GDBusConnection* connection, const gchar*, const gchar* path, const gchar* iface, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& d = *static_cast<Daemon*>(data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "window-test", "gym tests", "1.0", "1.2"));
  } else if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // The `&s` strings point into `params` and are not freed. The `@` values are new references,
    // released below.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    const gchar* entry = nullptr;
    // `entry` stays null when the hint is absent or not a string, and is then recorded as an empty
    // text. It borrows from `hints`, so the record must be written before the unref.
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    // A replacement keeps the id it names and leaves the counter alone: new, new, replace 1, new
    // gives 1, 2, 1, 3.
    const guint32 id = replaces != 0 ? replaces : ++d.lastId;
    record(d, {{"id", id}, {"app", app}, {"summary", summary}, {"body", body}, {"desktopEntry", entry ? entry : ""}});
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    // A null destination broadcasts the signal. It is sent for whatever id was passed, without a
    // check that the id was handed out.
    g_dbus_connection_emit_signal(connection, nullptr, path, iface, "NotificationClosed",
                                  g_variant_new("(uu)", id, kClosedByCall), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                          method);
  }
}

// The property handlers are null because the interface declares no properties.
const GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: notification_daemon RECORD_FILE READY_FILE\n");
    return 2;
  }
  Daemon d;
  d.recordPath = argv[1];
  d.readyPath = argv[2];
  d.loop = g_main_loop_new(nullptr, FALSE);

  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) {
    std::fprintf(stderr, "notification_daemon: %s\n", error->message);
    return 1;
  }
  // Lambdas passed as C callbacks cannot capture, so both pointers travel through the user data.
  struct Bus {
    Daemon* d;
    GDBusNodeInfo* node;
  } bus{&d, node};

  // With `DO_NOT_QUEUE`, a name that already has an owner leads to the lost callback at once
  // instead of a silent wait.
  const guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection* connection, const gchar*, gpointer data) {
        auto* b = static_cast<Bus*>(data);
        GError* error = nullptr;
        if (!g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", b->node->interfaces[0],
                                               &kVTable, b->d, nullptr, &error)) {
          std::fprintf(stderr, "notification_daemon: %s\n", error->message);
          g_clear_error(&error);
          b->d->exitStatus = 1;
          g_main_loop_quit(b->d->loop);
        }
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* b = static_cast<Bus*>(data);
        // The temporary stream closes at the end of the statement, which puts the text on disk
        // without an explicit flush.
        std::ofstream(b->d->readyPath) << "ready\n";
      },
      [](GDBusConnection*, const gchar* name, gpointer data) {
        // Not on the bus, or another service has the name.
        auto* b = static_cast<Bus*>(data);
        std::fprintf(stderr, "notification_daemon: lost or could not own %s\n", name);
        b->d->exitStatus = 1;
        g_main_loop_quit(b->d->loop);
      },
      &bus, nullptr);

  // The plus sign turns the lambda into a plain function pointer. GLib runs it from the main loop
  // and not inside the signal handler, so quitting the loop here is allowed.
  auto quit = +[](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, d.loop);
  g_unix_signal_add(SIGINT, quit, d.loop);
  g_main_loop_run(d.loop);
  // Cleanup waits until the loop has returned, because the callbacks use `node` and `d.loop`.
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(d.loop);
  return d.exitStatus;
}
