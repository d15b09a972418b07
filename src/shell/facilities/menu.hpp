#pragma once
// The built-in "menu" facility: menus, submenus and their items (normal, check, icon, predefined) as objects
// of the resource table, shown as popups, window menu bars and tray menus. A chosen item reaches the page
// that made it as the event "menu-event" (docs/facility_commands.md).
#include <memory>

#include "shell/facilities/resources.hpp"

namespace shell::facilities {

// The entries under `menu` as the backends show them; an item's id is its resource id in decimal.
std::vector<MenuItemSpec> menu_items_of(const MenuNode& menu);

// The user chose the item `item_id` (as menu_items_of wrote it) in a menu shown from `root`.
void menu_item_chosen(const App& app, ObjectsState& state, const std::shared_ptr<MenuNode>& root,
                      const std::string& item_id);

// Shows the change of `node` wherever its menu is shown (trays, window menu bars).
void show_menu_change(const App& app, ObjectsState& state, const MenuNode& node);

Facility menu_facility(std::shared_ptr<ObjectsState> state);

}  // namespace shell::facilities
