#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/types.hpp"

namespace shell {

class App;

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  std::string id;
  MouseButton button = MouseButton::Left;  // for clicks
  ButtonState state = ButtonState::Up;     // for single clicks
};

struct MenuEvent {
  std::string id;  // the chosen item's id
};

struct MenuItemSpec {
  enum class Kind { Normal, Check, Separator, Submenu };
  std::string id;
  std::string text;
  bool enabled = true;
  Kind kind = Kind::Normal;
  bool checked = false;                    // check items
  std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Q"
  std::optional<Image> icon;
  std::vector<MenuItemSpec> children;  // submenus, in menu order
};

using TrayIconHandler = std::function<void(const App&, const TrayIconEvent&)>;
using MenuEventHandler = std::function<void(const App&, const MenuEvent&)>;

struct TraySpec {
  std::string id;
  std::optional<Image> icon;
  std::vector<MenuItemSpec> menu;  // in menu order
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  bool visible = true;
  bool menu_on_left_click = true;
  bool menu_on_right_click = true;
};

}  // namespace shell
