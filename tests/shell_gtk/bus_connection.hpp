#pragma once
// A connection of a test's own to a message bus, as a desktop service (a tray host, a dock) has one.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>

namespace desktoptest {

// Null, with a test failure, when the bus cannot be reached.
inline GDBusConnection* connect_to_bus(const std::string& address) {
  GError* err = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!bus) {
    ADD_FAILURE() << err->message;
    g_error_free(err);
  }
  return bus;
}

}  // namespace desktoptest
