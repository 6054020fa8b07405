// A stand-in Secret Service for tests: owns org.freedesktop.secrets on the session bus and never
// answers a call, like a keyring daemon that hangs. Runs until it is killed or the bus goes away.
#include <gio/gio.h>

#include <cstdio>

namespace {

// Runs on GDBus's worker thread before dispatch: a method call taken here gets no reply at all,
// not even the "unknown method" error that an unhandled call would get.
GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "silent_secret_service: no session bus: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, swallow_calls, nullptr, nullptr);

  constexpr guint32 kDoNotQueue = 4;
  constexpr guint32 kPrimaryOwner = 1;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.secrets", kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    std::fprintf(stderr, "silent_secret_service: RequestName failed: %s\n", error->message);
    return 1;
  }
  guint32 outcome = 0;
  g_variant_get(reply, "(u)", &outcome);
  g_variant_unref(reply);
  if (outcome != kPrimaryOwner) {
    std::fprintf(stderr, "silent_secret_service: org.freedesktop.secrets is taken\n");
    return 1;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
