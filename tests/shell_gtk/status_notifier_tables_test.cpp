// The tray's two D-Bus interfaces are tables checked against their built-in descriptions: GDBus lets through
// only what a description names, so a name the table lacks would be answered by the fallback, and one the
// description lacks could never be called. No display or bus needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/gtk/status_notifier.hpp"

namespace {

using shell::gtk::DbusInterface;
using shell::gtk::StatusNotifierItem;

template <class Info>
std::vector<std::string> names_of(Info** list) {
  std::vector<std::string> out;
  for (; list && *list; ++list) out.emplace_back((*list)->name);
  std::sort(out.begin(), out.end());
  return out;
}

template <class Rows>
std::vector<std::string> names_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.emplace_back(row.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StatusNotifierTables, EachTableHasExactlyWhatItsDescriptionHas) {
  struct Case {
    const DbusInterface<StatusNotifierItem>& table;
  } cases[] = {{StatusNotifierItem::item_interface()}, {StatusNotifierItem::menu_interface()}};
  for (const auto& c : cases) {
    const std::string name(c.table.name);
    SCOPED_TRACE(name);
    GDBusInterfaceInfo* info = shell::gtk::dbus_interface_info(c.table.xml, c.table.name);
    ASSERT_NE(info, nullptr) << "the built-in description parses and holds " << name;
    EXPECT_EQ(names_of(c.table.methods), names_of(info->methods));
    EXPECT_EQ(names_of(c.table.properties), names_of(info->properties));
    auto methods = names_of(c.table.methods);
    EXPECT_EQ(std::adjacent_find(methods.begin(), methods.end()), methods.end()) << "a method twice";
    // What a tray host reads is readable, and nothing may be set.
    for (GDBusPropertyInfo** p = info->properties; p && *p; ++p)
      EXPECT_EQ((*p)->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE) << (*p)->name;
    EXPECT_EQ(shell::gtk::dbus_interface_info(c.table.xml, c.table.name), info) << "parsed once";
  }
  EXPECT_EQ(shell::gtk::dbus_interface_info(StatusNotifierItem::item_interface().xml, "com.canonical.dbusmenu"),
            nullptr)
      << "each description holds its own interface only";
  EXPECT_EQ(shell::gtk::dbus_interface_info("<node><interface", "x"), nullptr) << "a description that does not parse";
}

}  // namespace
