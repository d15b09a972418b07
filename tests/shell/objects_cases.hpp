#pragma once
// One valid call of every command of the image, menu, tray and resources facilities, as {key, arguments}.
// A string argument "$name" stands for the id of the object of that name that the fixture makes first
// (objects_test.cpp): "$image", "$menu", "$submenu", "$item", "$check", "$icon_item", "$predefined", "$tray",
// "$spare" (a normal item in no menu); "$png_path" is a PNG file's path and "$tray_id" the tray's id. Commands that
// only other platforms have name their error instead.
#include <cstdint>
#include <string>
#include <vector>

#include "shell/types.hpp"

namespace objectstest {

// A PNG of 2 x 1 pixels: opaque red, then blue at half alpha.
inline std::vector<std::uint8_t> png_2x1() {
  return {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
          0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
          0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x00, 0x0f, 0x7a, 0x03,
          0x7e, 0x77, 0xe9, 0x7f, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
}
inline const std::vector<std::uint8_t> kPng2x1Rgba = {255, 0, 0, 255, 0, 0, 255, 128};

struct KeyCase {
  std::string key;
  shell::Json args;
  std::string other_platform_error;  // empty: the call succeeds
};

inline std::vector<KeyCase> object_key_cases() {
  using shell::Json;
  const std::string macos = " is only available on macOS";
  return {
      {"plugin:image|new", {{"rgba", Json::array({255, 0, 0, 255})}, {"width", 1}, {"height", 1}}, ""},
      {"plugin:image|from_bytes", {{"bytes", png_2x1()}}, ""},
      {"plugin:image|from_path", {{"path", "$png_path"}}, ""},
      {"plugin:image|rgba", {{"rid", "$image"}}, ""},
      {"plugin:image|size", {{"rid", "$image"}}, ""},

      {"plugin:menu|new", {{"kind", "check"}, {"id", "mute"}, {"text", "Mute"}, {"checked", true}}, ""},
      {"plugin:menu|append", {{"rid", "$menu"}, {"items", Json::array({"$spare"})}}, ""},
      {"plugin:menu|prepend", {{"rid", "$menu"}, {"items", Json::array({"$spare"})}}, ""},
      {"plugin:menu|insert", {{"rid", "$menu"}, {"items", Json::array({"$spare"})}, {"position", 1}}, ""},
      {"plugin:menu|remove", {{"rid", "$menu"}, {"item", "$item"}}, ""},
      {"plugin:menu|remove_at", {{"rid", "$menu"}, {"position", 0}}, ""},
      {"plugin:menu|items", {{"rid", "$menu"}}, ""},
      {"plugin:menu|get", {{"rid", "$menu"}, {"id", "open"}}, ""},
      {"plugin:menu|popup", {{"rid", "$menu"}, {"at", {{"x", 10}, {"y", 20}}}}, ""},
      {"plugin:menu|create_default", Json::object(), ""},
      {"plugin:menu|set_as_app_menu", {{"rid", "$menu"}}, ""},
      {"plugin:menu|set_as_window_menu", {{"rid", "$menu"}, {"window", "main"}}, ""},
      {"plugin:menu|set_as_help_menu_for_nsapp",
       {{"rid", "$submenu"}},
       "Command plugin:menu|set_as_help_menu_for_nsapp" + macos},
      {"plugin:menu|set_as_windows_menu_for_nsapp",
       {{"rid", "$submenu"}},
       "Command plugin:menu|set_as_windows_menu_for_nsapp" + macos},
      {"plugin:menu|text", {{"rid", "$item"}}, ""},
      {"plugin:menu|set_text", {{"rid", "$item"}, {"text", "Open…"}}, ""},
      {"plugin:menu|is_enabled", {{"rid", "$item"}}, ""},
      {"plugin:menu|set_enabled", {{"rid", "$submenu"}, {"enabled", false}}, ""},
      {"plugin:menu|is_checked", {{"rid", "$check"}}, ""},
      {"plugin:menu|set_checked", {{"rid", "$check"}, {"checked", false}}, ""},
      {"plugin:menu|set_accelerator", {{"rid", "$item"}, {"accelerator", "CmdOrCtrl+O"}}, ""},
      {"plugin:menu|set_icon", {{"rid", "$icon_item"}, {"icon", "$image"}}, ""},

      {"plugin:tray|new", {{"id", "focus"}, {"icon", "$image"}, {"menu", "$menu"}, {"tooltip", "Focus"}}, ""},
      {"plugin:tray|get_by_id", {{"id", "$tray_id"}}, ""},
      {"plugin:tray|remove_by_id", {{"id", "$tray_id"}}, ""},
      {"plugin:tray|set_icon", {{"rid", "$tray"}, {"icon", "$image"}}, ""},
      {"plugin:tray|set_icon_as_template",
       {{"rid", "$tray"}, {"asTemplate", true}},
       "Command plugin:tray|set_icon_as_template" + macos},
      {"plugin:tray|set_icon_with_as_template", {{"rid", "$tray"}, {"icon", "$image"}, {"asTemplate", false}}, ""},
      {"plugin:tray|set_menu", {{"rid", "$tray"}, {"menu", "$menu"}}, ""},
      {"plugin:tray|set_show_menu_on_left_click", {{"rid", "$tray"}, {"onLeft", false}}, ""},
      {"plugin:tray|set_temp_dir_path", {{"rid", "$tray"}, {"path", "/tmp/vorna-tray"}}, ""},
      {"plugin:tray|set_title", {{"rid", "$tray"}, {"title", "Focus"}}, ""},
      {"plugin:tray|set_tooltip", {{"rid", "$tray"}, {"tooltip", "12:00 left"}}, ""},
      {"plugin:tray|set_visible", {{"rid", "$tray"}, {"visible", false}}, ""},

      {"plugin:resources|close", {{"rid", "$image"}}, ""},
  };
}

}  // namespace objectstest
