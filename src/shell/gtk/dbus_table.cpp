/*
 * Caches parsed D-Bus interface descriptions by their text under one mutex, and answers calls of
 * methods that a table lacks.
 */
#include "shell/gtk/dbus_table.hpp"

#include <map>
#include <mutex>
#include <string>

namespace shell::gtk {

GDBusInterfaceInfo* dbus_interface_info(std::string_view xml, std::string_view name) {
  static std::mutex mu;
  // By text. Never destroyed, so that what GDBus still holds at exit stays reachable (no leak report).
  static auto& parsed = *new std::map<std::string, GDBusNodeInfo*, std::less<>>;
  std::lock_guard lock(mu);
  auto it = parsed.find(xml);
  if (it == parsed.end()) {
    // The key is stored first so the parser reads its NUL-terminated copy. A text that fails to
    // parse is kept as null and is not parsed again.
    it = parsed.emplace(std::string(xml), nullptr).first;
    it->second = g_dbus_node_info_new_for_xml(it->first.c_str(), nullptr);
  }
  return it->second ? g_dbus_node_info_lookup_interface(it->second, std::string(name).c_str()) : nullptr;
}

void answer_unknown_method(UnknownMethod how, GDBusMethodInvocation* invocation, const char* method) {
  // AnswerEmpty sends a reply with no values.
  if (how == UnknownMethod::AnswerEmpty) return g_dbus_method_invocation_return_value(invocation, nullptr);
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

}  // namespace shell::gtk
