/*
 * Carries out the "tray" facility's commands on tray icons that pages make. Each call builds a
 * TrayCommands over the shared ObjectsState, and run() picks a handler by command name. Every
 * handler first reads and checks all its arguments, then changes the desktop icon through its
 * TrayIcon handle, and stores the new value on the TrayObject only after that call succeeded. A
 * tray is filed both in the resource table by rid and in state->trays by tray id. Its menu and
 * icon events reach the owning window through weak pointers, so a tray that was closed, or a state
 * that is gone, simply drops them.
 */
#include "shell/facilities/tray.hpp"

#include <set>

#include "shell/facilities/args.hpp"
#include "shell/facilities/menu.hpp"
#include "shell/facilities/object_call.hpp"

namespace shell::facilities {

namespace {

using K = ResourceKind;

std::string_view kind_text(TrayIconEvent::Kind k) {
  switch (k) {
    case TrayIconEvent::Kind::Click: return "click";
    case TrayIconEvent::Kind::DoubleClick: return "double_click";
    case TrayIconEvent::Kind::Enter: return "enter";
    case TrayIconEvent::Kind::Move: return "move";
    case TrayIconEvent::Kind::Leave: return "leave";
  }
  // Reached only for a value outside the five kinds.
  return "";
}

Json icon_event_payload(const TrayObject& tray, const TrayIconEvent& e) {
  Json p{{"rid", tray.rid}, {"id", tray.id}, {"kind", std::string(kind_text(e.kind))}};
  // Only clicks carry a button and only a single click carries up or down; any button other than
  // left or right reads as "middle". E.g. a right release gives kind "click", button "right",
  // state "up".
  if (e.kind == TrayIconEvent::Kind::Click || e.kind == TrayIconEvent::Kind::DoubleClick)
    p["button"] = e.button == MouseButton::Left ? "left" : e.button == MouseButton::Right ? "right" : "middle";
  if (e.kind == TrayIconEvent::Kind::Click) p["state"] = e.state == ButtonState::Up ? "up" : "down";
  return p;
}

std::string macos_only(std::string_view command) {
  return "Command plugin:tray|" + std::string(command) + " is only available on macOS";
}

class TrayCommands : ObjectCall {
 public:
  using ObjectCall::ObjectCall;

  // tray_facility filters names through is_tray_command first, so "unknown" is reached only when a
  // name there has no branch here; a new command needs both.
  Result<Json> run() {
    const std::string_view c = command_;
    if (c == "new") return make();
    if (c == "get_by_id") return get_by_id();
    if (c == "remove_by_id") return remove_by_id();
    if (c == "set_icon" || c == "set_icon_with_as_template") return set_icon();
    if (c == "set_icon_as_template") return template_only();
    if (c == "set_menu") return set_menu();
    if (c == "set_tooltip") return set_text("tooltip", &TrayObject::tooltip, &TrayIcon::set_tooltip);
    if (c == "set_title") return set_text("title", &TrayObject::title, &TrayIcon::set_title);
    if (c == "set_visible") return set_flag("visible", &TrayObject::visible, &TrayIcon::set_visible);
    if (c == "set_show_menu_on_left_click")
      return set_flag("onLeft", &TrayObject::menu_on_left_click, &TrayIcon::set_menu_on_left_click);
    if (c == "set_temp_dir_path") return set_temp_dir_path();
    return error("unknown");
  }

 private:
  Result<std::shared_ptr<TrayObject>> tray() {
    auto rid = required_id(call_, command_, "rid");
    if (!rid) return std::unexpected(rid.error());
    return table_.get<TrayObject>(owner_, *rid, {K::Tray}, "a tray icon");
  }
  // A TrayObject can outlive its desktop icon; every command that changes the icon then fails
  // here, before anything is stored.
  Result<TrayIcon> icon_of(const TrayObject& t) {
    auto icon = app_.tray_by_id(t.id);
    if (!icon) return error("the tray icon " + t.id + " has been removed");
    return *icon;
  }

  Result<std::shared_ptr<MenuNode>> menu_arg() {
    auto rid = optional_id(call_, command_, "menu");
    if (!rid) return std::unexpected(rid.error());
    // No "menu" argument gives an empty pointer, which make and set_menu take as "no menu".
    if (!*rid) return std::shared_ptr<MenuNode>();
    return table_.get<MenuNode>(owner_, **rid, {K::Menu, K::Submenu}, "a menu or submenu");
  }

  // The page's own tray by its tray id; the program's icons are never among them.
  Result<std::shared_ptr<TrayObject>> by_id() {
    // Only trays this state holds for this window count: an id in use by another window's or the
    // program's icon is an error, while an id nobody uses answers null.
    auto id = required_text(call_, command_, "id", limits_.text_bytes);
    if (!id) return std::unexpected(id.error());
    auto it = state_->trays.find(*id);
    if (it != state_->trays.end() && it->second->owner == owner_) return it->second;
    if (app_.tray_by_id(*id)) return error("the tray icon " + *id + " is not one this window made");
    return std::shared_ptr<TrayObject>();
  }

  Result<Json> make() {
    auto id = optional_text(call_, command_, "id", limits_.text_bytes);
    if (!id) return std::unexpected(id.error());
    auto icon = optional_image("icon");
    if (!icon) return std::unexpected(icon.error());
    auto menu = menu_arg();
    if (!menu) return std::unexpected(menu.error());
    auto tooltip = optional_text(call_, command_, "tooltip", limits_.text_bytes);
    if (!tooltip) return std::unexpected(tooltip.error());
    auto title = optional_text(call_, command_, "title", limits_.text_bytes);
    if (!title) return std::unexpected(title.error());
    auto on_left = optional_bool(call_, command_, "menuOnLeftClick");
    if (!on_left) return std::unexpected(on_left.error());
    auto as_template = optional_bool(call_, command_, "iconAsTemplate");
    if (!as_template) return std::unexpected(as_template.error());
    // Template icons are refused, after every argument has been parsed, so a badly typed argument
    // is reported first.
    if (as_template->value_or(false)) return error("icons as templates are only available on macOS");
    // The bound counts the trays of all pages together, and it is checked before the reservation,
    // so a refused tray takes no ticket.
    if (state_->trays.size() >= limits_.trays)
      return error("too many tray icons: pages may make at most " + std::to_string(limits_.trays));
    // An explicit id must not be used by any tray icon of the application, whether a page made it
    // or not.
    if (*id && app_.tray_by_id(**id)) return error("a tray icon with the id " + **id + " already exists");
    // Reserved last among the checks, so no refusal above ever counts an object.
    auto ticket = table_.reserve();
    if (!ticket) return std::unexpected(ticket.error());

    auto t = std::make_shared<TrayObject>();
    t->owner = owner_;
    t->menu = *menu;
    t->icon = *icon;
    t->tooltip = *tooltip;
    t->title = *title;
    t->menu_on_left_click = on_left->value_or(true);
    t->ticket = std::move(*ticket);
    // The rid comes from add, so the default id can only be formed after the entry exists; e.g.
    // rid 12 with no "id" gives "tray-12".
    t->rid = table_.add(owner_, K::Tray, t);
    t->id = id->value_or("tray-" + std::to_string(t->rid));

    // The desktop icon keeps these callbacks, so they hold only weak references: they must not
    // keep the state or the tray alive, and once either is gone the events are dropped.
    std::weak_ptr<ObjectsState> weak_state = state_;
    std::weak_ptr<TrayObject> weak_tray = t;
    TrayIconBuilder builder(t->id);
    if (t->icon) builder.icon(t->icon->image);
    if (t->menu) builder.menu_items(menu_items_of(*t->menu));
    if (t->tooltip) builder.tooltip(*t->tooltip);
    if (t->title) builder.title(*t->title);
    builder.menu_on_left_click(t->menu_on_left_click)
        .on_menu_event([weak_state, weak_tray](const App& app, const MenuEvent& e) {
          auto s = weak_state.lock();
          auto tr = weak_tray.lock();
          // The tray's menu is read when the event arrives, so a menu set later by set_menu is the
          // one that answers without rebuilding the callbacks.
          if (s && tr && tr->menu) menu_item_chosen(app, *s, tr->menu, e.id);
        })
        .on_tray_icon_event([weak_tray](const App& app, const TrayIconEvent& e) {
          // Icon events go only to the window that made the tray; a failed emit is ignored.
          if (auto tr = weak_tray.lock()) (void)app.emit_to(tr->owner, "tray-icon-event", icon_event_payload(*tr, e));
        });
    auto built = builder.build(app_);
    // The entry just added is closed again and the tray never enters state_->trays, so once t goes
    // out of scope its ticket gives the object back.
    if (!built) {
      (void)table_.close(owner_, t->rid);
      return std::unexpected(built.error());
    }
    state_->trays[t->id] = t;
    return Json{{"rid", t->rid}, {"id", t->id}};
  }

  Result<Json> get_by_id() {
    auto t = by_id();
    if (!t) return std::unexpected(t.error());
    // Answers the tray's rid, or null when no tray has that id.
    return *t ? Json((*t)->rid) : Json(nullptr);
  }

  Result<Json> remove_by_id() {
    auto t = by_id();
    if (!t) return std::unexpected(t.error());
    if (!*t) return Json(false);
    // Closing the rid, dropping the map entry and removing the desktop icon are the same steps
    // resources|close takes for a tray.
    const std::string id = (*t)->id;
    (void)table_.close(owner_, (*t)->rid);
    state_->trays.erase(id);
    app_.remove_tray(id);
    return Json(true);
  }

  Result<Json> set_icon() {
    auto t = tray();
    if (!t) return std::unexpected(t.error());
    auto icon = optional_image("icon");
    if (!icon) return std::unexpected(icon.error());
    // Only this variant requires "asTemplate": true is refused, false goes on like set_icon.
    if (command_ == "set_icon_with_as_template") {
      auto as_template = required_bool(call_, command_, "asTemplate");
      if (!as_template) return std::unexpected(as_template.error());
      if (*as_template) return error("icons as templates are only available on macOS");
    }
    auto handle = icon_of(**t);
    if (!handle) return std::unexpected(handle.error());
    // With no "icon" argument the handle gets nullopt, which clears the icon.
    std::optional<Image> image;
    if (*icon) image = (*icon)->image;
    if (auto r = handle->set_icon(image); !r) return std::unexpected(r.error());
    (*t)->icon = *icon;
    return Json(nullptr);
  }

  Result<Json> template_only() {
    auto t = tray();
    if (!t) return std::unexpected(t.error());
    // The tray is still looked up first, so an unknown rid reports that instead of the macOS
    // message.
    return error(macos_only(command_));
  }

  Result<Json> set_menu() {
    auto t = tray();
    if (!t) return std::unexpected(t.error());
    auto menu = menu_arg();
    if (!menu) return std::unexpected(menu.error());
    auto handle = icon_of(**t);
    if (!handle) return std::unexpected(handle.error());
    // The menu is turned into item specs at this moment; no menu sends an empty list, which clears
    // it.
    if (auto r = handle->set_menu(*menu ? menu_items_of(**menu) : std::vector<MenuItemSpec>{}); !r)
      return std::unexpected(r.error());
    (*t)->menu = *menu;
    return Json(nullptr);
  }

  // Shared by tooltip and title through a pointer to the field and to the TrayIcon setter; a
  // missing argument passes nullopt to the setter and clears the stored field.
  Result<Json> set_text(std::string_view key, std::optional<std::string> TrayObject::*field,
                        Result<> (TrayIcon::*op)(const std::optional<std::string>&) const) {
    auto t = tray();
    if (!t) return std::unexpected(t.error());
    auto text = optional_text(call_, command_, key, limits_.text_bytes);
    if (!text) return std::unexpected(text.error());
    auto handle = icon_of(**t);
    if (!handle) return std::unexpected(handle.error());
    if (auto r = ((*handle).*op)(*text); !r) return std::unexpected(r.error());
    (**t).*field = std::move(*text);
    return Json(nullptr);
  }

  // The same pattern for booleans, except that the value is required.
  Result<Json> set_flag(std::string_view key, bool TrayObject::*field, Result<> (TrayIcon::*op)(bool) const) {
    auto t = tray();
    if (!t) return std::unexpected(t.error());
    auto value = required_bool(call_, command_, key);
    if (!value) return std::unexpected(value.error());
    auto handle = icon_of(**t);
    if (!handle) return std::unexpected(handle.error());
    if (auto r = ((*handle).*op)(*value); !r) return std::unexpected(r.error());
    (**t).*field = *value;
    return Json(nullptr);
  }

  // Our icons travel to the desktop as pixels, so nothing is ever written there; the folder is kept for
  // the page to read back through nothing but its own records.
  Result<Json> set_temp_dir_path() {
    auto t = tray();
    if (!t) return std::unexpected(t.error());
    auto path = optional_text(call_, command_, "path", limits_.text_bytes);
    if (!path) return std::unexpected(path.error());
    (*t)->temp_dir_path = std::move(*path);
    return Json(nullptr);
  }
};

bool is_tray_command(std::string_view c) {
  // Every name run() handles; for any other name tray_facility returns false, reporting the
  // command as not its own.
  static const std::set<std::string_view> names = {"new",
                                                   "get_by_id",
                                                   "remove_by_id",
                                                   "set_icon",
                                                   "set_icon_as_template",
                                                   "set_icon_with_as_template",
                                                   "set_menu",
                                                   "set_show_menu_on_left_click",
                                                   "set_temp_dir_path",
                                                   "set_title",
                                                   "set_tooltip",
                                                   "set_visible"};
  return names.contains(c);
}

}  // namespace

Facility tray_facility(std::shared_ptr<ObjectsState> state) {
  return Facility{"tray", {}, [state](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
                    if (!is_tray_command(command)) return false;
                    // answer turns the handler's Result into a resolve or a reject.
                    answer(r, TrayCommands(state, command, call, app).run());
                    return true;
                  }};
}

}  // namespace shell::facilities
