#pragma once
// A D-Bus interface as a table: each method and property by its name, with what runs it. GDBus checks every
// call against the interface's description before it reaches the table (the method's name and argument types,
// the property's name), so a name the description has and the table lacks is the one way to the fallbacks;
// tests/shell_gtk/status_notifier_tables_test.cpp keeps the two alike.
#include <gio/gio.h>

#include <span>
#include <string_view>

namespace shell::gtk {

// What a call of a method missing from the table gets.
enum class UnknownMethod {
  AnswerEmpty,  // an empty reply, as for a method nothing listens for
  Error,        // org.freedesktop.DBus.Error.UnknownMethod, "no method <name>"
};

template <class Self>
struct DbusMethod {
  std::string_view name;
  // Answers the invocation exactly once (which then owns it no more).
  void (*run)(Self& self, GVariant* params, GDBusMethodInvocation* invocation);
};

template <class Self>
struct DbusProperty {
  std::string_view name;
  // A new value, floating or not: GDBus takes it.
  GVariant* (*get)(const Self& self);
};

template <class Self>
struct DbusInterface {
  std::string_view name;
  std::string_view xml;  // the description that holds the interface; a NUL follows it
  std::span<const DbusMethod<Self>> methods;
  std::span<const DbusProperty<Self>> properties;
  UnknownMethod unknown;
};

// The interface's part of `xml`, parsed once and kept for the process's life (as GDBus keeps what it exports);
// null when the text does not parse or has no such interface.
GDBusInterfaceInfo* dbus_interface_info(std::string_view xml, std::string_view name);
void answer_unknown_method(UnknownMethod how, GDBusMethodInvocation* invocation, const char* method);

// The user data of an exported object: the object and its interface's table. It must outlive the export.
template <class Self>
struct DbusObject {
  Self* self;
  const DbusInterface<Self>* interface;
};

template <class Self>
const GDBusInterfaceVTable* dbus_vtable() {
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        const auto& object = *static_cast<const DbusObject<Self>*>(data);
        for (const auto& m : object.interface->methods)
          if (m.name == method) return m.run(*object.self, params, invocation);
        answer_unknown_method(object.interface->unknown, invocation, method);
      },
      [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
         gpointer data) -> GVariant* {
        const auto& object = *static_cast<const DbusObject<Self>*>(data);
        for (const auto& p : object.interface->properties)
          if (p.name == name) return p.get(*object.self);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
      },
      nullptr,
      {}};
  return &vtable;
}

// Exports `object` at `path`: its registration id, or 0 with `error` set.
template <class Self>
guint export_dbus_object(GDBusConnection* bus, const char* path, DbusObject<Self>& object, GError** error) {
  GDBusInterfaceInfo* info = dbus_interface_info(object.interface->xml, object.interface->name);
  if (!info) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "the description of %.*s does not parse",
                static_cast<int>(object.interface->name.size()), object.interface->name.data());
    return 0;
  }
  return g_dbus_connection_register_object(bus, path, info, dbus_vtable<Self>(), &object, nullptr, error);
}

}  // namespace shell::gtk
