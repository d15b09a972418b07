/*
 * Runs the page's menu commands on menu nodes kept in the resource table: each node points up to
 * its parent and holds its children, and a tree's root is always a menu. Commands build and
 * rearrange trees within bounds on items per menu, items per tree, nesting depth and objects, and
 * check every bound before changing anything. A change reaches the screen through
 * show_menu_change, which rebuilds specs with menu_items_of for each tray and window bar whose
 * shown menu contains the changed node. A choice comes back through the callback made by
 * choice_for into menu_item_chosen, which toggles check items, sends "menu-event" to the owning
 * page and performs predefined actions.
 */
#include "shell/facilities/menu.hpp"

#include <charconv>
#include <set>

#include "shell/core_commands.hpp"
#include "shell/facilities/args.hpp"
#include "shell/facilities/object_call.hpp"

namespace shell::facilities {

namespace {

using K = ResourceKind;

// Kinds a command may treat as a container of entries; a Submenu is both a container and an entry.
constexpr std::initializer_list<ResourceKind> kMenus = {K::Menu, K::Submenu};
// Kinds that may sit inside a menu; a plain Menu is absent, so a Menu can only ever be a root.
constexpr std::initializer_list<ResourceKind> kEntries = {K::Submenu, K::MenuItem, K::CheckMenuItem, K::IconMenuItem,
                                                          K::PredefinedMenuItem};
// Predefined items and submenus take no accelerator.
constexpr std::initializer_list<ResourceKind> kAcceleratorItems = {K::MenuItem, K::CheckMenuItem, K::IconMenuItem};

struct KindWord {
  std::string_view word;
  ResourceKind kind;
};
// Maps the words of new's `kind` argument and of describe's output to kinds; each word and each
// kind appears once, so a lookup either way finds at most one row.
constexpr KindWord kKindWords[] = {{"menu", K::Menu},         {"submenu", K::Submenu},
                                   {"normal", K::MenuItem},   {"check", K::CheckMenuItem},
                                   {"icon", K::IconMenuItem}, {"predefined", K::PredefinedMenuItem}};

std::string_view kind_word(ResourceKind kind) {
  for (const auto& k : kKindWords)
    if (k.kind == kind) return k.word;
  return "";
}

struct Predefined {
  std::string_view name;
  std::string_view text;
};
// Their texts as shown; "separator" is a line.
constexpr Predefined kPredefined[] = {
    {"separator", ""},
    {"copy", "Copy"},
    {"cut", "Cut"},
    {"paste", "Paste"},
    {"select_all", "Select All"},
    {"undo", "Undo"},
    {"redo", "Redo"},
    {"minimize", "Minimize"},
    {"maximize", "Maximize"},
    {"fullscreen", "Fullscreen"},
    {"hide", "Hide"},
    {"hide_others", "Hide Others"},
    {"show_all", "Show All"},
    {"close_window", "Close Window"},
    {"quit", "Quit"},
    {"about", "About"},
    {"services", "Services"},
    {"bring_all_to_front", "Bring All to Front"},
};

// Linear search of kPredefined by name; nullptr for a name the table lacks, which make turns into
// an argument error.
const Predefined* predefined_named(std::string_view name) {
  for (const auto& p : kPredefined)
    if (p.name == name) return &p;
  return nullptr;
}

// The short record that items, get and remove_at give the page: resource id, kind word and the
// page-chosen id.
Json describe(const MenuNode& node) {
  return Json{{"rid", node.rid}, {"kind", std::string(kind_word(node.kind))}, {"id", node.id}};
}

// Counts the node and every descendant: a submenu holding two items gives 3.
std::size_t tree_size(const MenuNode& node) {
  std::size_t n = 1;
  for (const auto& c : node.children) n += tree_size(*c);
  return n;
}

// Submenu levels at and below the node: an item 0, a submenu of items 1.
std::size_t height(const MenuNode& node) {
  std::size_t h = 0;
  for (const auto& c : node.children) h = std::max(h, height(*c));
  // Only menus count a level, so a submenu holding a submenu of items is 2, and an empty submenu
  // is still 1.
  return node.kind == K::Submenu || node.kind == K::Menu ? h + 1 : 0;
}

// Follows parent pointers to the top; a node without a parent is its own root.
const MenuNode& root_of(const MenuNode& node) {
  const MenuNode* n = &node;
  while (n->parent) n = n->parent;
  return *n;
}

// Submenu levels above the node's children: a root's children are at level 0.
std::size_t level_of(const MenuNode& menu) {
  std::size_t level = 0;
  // Counts the parents of `menu`: a submenu directly under a root is at level 1, so its children
  // sit one level below the root's.
  for (const MenuNode* n = &menu; n->parent; n = n->parent) ++level;
  return level;
}

// Converts one node and, for a submenu, its whole subtree into the backend's spec; the spec's id
// is the decimal resource id, which menu_item_chosen parses back.
void append_spec(const MenuNode& node, std::vector<MenuItemSpec>& out) {
  MenuItemSpec s;
  s.id = std::to_string(node.rid);
  s.text = node.text;
  s.enabled = node.enabled;
  s.accelerator = node.accelerator;
  switch (node.kind) {
    case K::Submenu:
      s.kind = MenuItemSpec::Kind::Submenu;
      for (const auto& c : node.children) append_spec(*c, s.children);
      break;
    case K::CheckMenuItem:
      s.kind = MenuItemSpec::Kind::Check;
      s.checked = node.checked;
      break;
    case K::IconMenuItem:
      if (node.icon) s.icon = node.icon->image;
      break;
    case K::PredefinedMenuItem:
      // Other predefined items keep the spec's default kind and show the text given at creation.
      if (node.predefined == "separator") s.kind = MenuItemSpec::Kind::Separator;
      break;
    default: break;
  }
  out.push_back(std::move(s));
}

// Depth-first search of the tree below `node`, itself included, by resource id.
std::shared_ptr<MenuNode> find_in(const std::shared_ptr<MenuNode>& node, std::uint64_t rid) {
  if (node->rid == rid) return node;
  for (const auto& c : node->children)
    if (auto found = find_in(c, rid)) return found;
  return nullptr;
}

// Walks up from `node` through its parents, so a node counts as containing itself.
bool contains(const MenuNode& ancestor, const MenuNode& node) {
  for (const MenuNode* n = &node; n; n = n->parent)
    if (n == &ancestor) return true;
  return false;
}

// Holds only weak references, so a shown menu keeps neither the app, the state nor the tree alive;
// once any of them is gone a late choice is dropped.
MenuChoice choice_for(const App& app, const std::shared_ptr<ObjectsState>& state, std::shared_ptr<MenuNode> root) {
  return [weak_app = app.downgrade(), weak_state = std::weak_ptr<ObjectsState>(state),
          weak_root = std::weak_ptr<MenuNode>(root)](const std::string& item_id) {
    auto a = weak_app.upgrade();
    auto s = weak_state.lock();
    auto r = weak_root.lock();
    if (a && s && r) menu_item_chosen(*a, *s, r, item_id);
  };
}

// Applies the application menu or a window's own menu to the window's menu bar.
Result<> show_window_menu(const App& app, const std::shared_ptr<ObjectsState>& state, const std::string& label) {
  // A window's own menu wins over the application menu; with neither, the bar is set empty.
  std::shared_ptr<MenuNode> menu = state->app_menu;
  if (auto it = state->window_menus.find(label); it != state->window_menus.end()) menu = it->second;
  if (!menu) return app.backend().set_window_menu(label, {}, {});
  return app.backend().set_window_menu(label, menu_items_of(*menu), choice_for(app, state, menu));
}

// One command call; command_, call_, table_, owner_, limits_, app_ and state_ come from
// ObjectCall.
class MenuCommands : ObjectCall {
 public:
  using ObjectCall::ObjectCall;

  // Dispatches on the command name; is_menu_command lists the same names and filters calls before
  // they get here.
  Result<Json> run() {
    const std::string_view c = command_;
    if (c == "new") return make();
    if (c == "create_default") return create_default();
    if (c == "append" || c == "prepend" || c == "insert") return add_items();
    if (c == "remove") return remove();
    if (c == "remove_at") return remove_at();
    if (c == "items") return items();
    if (c == "get") return get();
    if (c == "popup") return popup();
    if (c == "set_as_app_menu") return set_as_app_menu();
    if (c == "set_as_window_menu") return set_as_window_menu();
    if (c == "text") return read(kEntries, "a menu item or submenu", [](MenuNode& n) { return Json(n.text); });
    if (c == "is_enabled") return read(kEntries, "a menu item or submenu", [](MenuNode& n) { return Json(n.enabled); });
    if (c == "is_checked") return read({K::CheckMenuItem}, "a check item", [](MenuNode& n) { return Json(n.checked); });
    if (c == "set_text") return set_text();
    if (c == "set_enabled") return set_flag(kEntries, "a menu item or submenu", "enabled", &MenuNode::enabled);
    if (c == "set_checked") return set_flag({K::CheckMenuItem}, "a check item", "checked", &MenuNode::checked);
    if (c == "set_accelerator") return set_accelerator();
    if (c == "set_icon") return set_icon();
    return error("unknown");
  }

 private:
  // Reads the resource id under `key` and fetches the page's own node of one of `kinds`; `wanted`
  // words the error when the id names another kind.
  Result<std::shared_ptr<MenuNode>> node(std::string_view key, std::initializer_list<ResourceKind> kinds,
                                         std::string_view wanted) {
    auto rid = required_id(call_, command_, key);
    if (!rid) return std::unexpected(rid.error());
    return table_.get<MenuNode>(owner_, *rid, kinds, wanted);
  }

  // Applies `f` to the node and returns its value; the readers change nothing.
  template <class F>
  Result<Json> read(std::initializer_list<ResourceKind> kinds, std::string_view wanted, F f) {
    auto n = node("rid", kinds, wanted);
    if (!n) return std::unexpected(n.error());
    return f(**n);
  }

  // Every setter ends here, so the new state is redrawn wherever the node is shown; the page gets
  // null.
  Result<Json> changed(const MenuNode& n) {
    show_menu_change(app_, *state_, n);
    return Json(nullptr);
  }

  Result<Json> set_text() {
    auto n = node("rid", kEntries, "a menu item or submenu");
    if (!n) return std::unexpected(n.error());
    auto text = required_text(call_, command_, "text", limits_.text_bytes);
    if (!text) return std::unexpected(text.error());
    (*n)->text = std::move(*text);
    return changed(**n);
  }

  Result<Json> set_flag(std::initializer_list<ResourceKind> kinds, std::string_view wanted, std::string_view key,
                        bool MenuNode::*field) {
    auto n = node("rid", kinds, wanted);
    if (!n) return std::unexpected(n.error());
    auto value = required_bool(call_, command_, key);
    if (!value) return std::unexpected(value.error());
    (**n).*field = *value;
    return changed(**n);
  }

  Result<Json> set_accelerator() {
    auto n = node("rid", kAcceleratorItems, "a normal, check or icon item");
    if (!n) return std::unexpected(n.error());
    // An absent value stores no accelerator; a present one is capped at 64 bytes.
    auto accel = optional_text(call_, command_, "accelerator", 64);
    if (!accel) return std::unexpected(accel.error());
    (*n)->accelerator = std::move(*accel);
    return changed(**n);
  }

  // The optional icon image object: a missing one passes through empty, a present one must fit
  // menu_icon_side both ways, so with a side limit of 32 a 32 x 40 image is refused.
  Result<std::shared_ptr<ImageObject>> icon_arg() {
    auto image = optional_image("icon");
    if (!image || !*image) return image;
    const Image& i = (*image)->image;
    if (i.width > limits_.menu_icon_side || i.height > limits_.menu_icon_side)
      return error("a menu item's icon is at most " + std::to_string(limits_.menu_icon_side) + " x " +
                   std::to_string(limits_.menu_icon_side) + " pixels, not " + std::to_string(i.width) + " x " +
                   std::to_string(i.height));
    return image;
  }

  Result<Json> set_icon() {
    auto n = node("rid", {K::IconMenuItem}, "an icon item");
    if (!n) return std::unexpected(n.error());
    auto icon = icon_arg();
    if (!icon) return std::unexpected(icon.error());
    (*n)->icon = std::move(*icon);
    return changed(**n);
  }

  // A new object of `kind`, entered in the table.
  Result<std::shared_ptr<MenuNode>> create(ResourceKind kind, std::string id, std::string text) {
    // A failed reservation returns before any node is built or entered in the table.
    auto ticket = table_.reserve();
    if (!ticket) return std::unexpected(ticket.error());
    auto n = std::make_shared<MenuNode>();
    n->kind = kind;
    n->owner = owner_;
    n->id = std::move(id);
    n->text = std::move(text);
    n->ticket = std::move(*ticket);
    // The table hands back the resource id; an id the page left out defaults to that number in
    // decimal.
    n->rid = table_.add(owner_, kind, n);
    if (n->id.empty()) n->id = std::to_string(n->rid);
    return n;
  }

  Result<Json> make() {
    auto kind_text = optional_string(call_, command_, "kind");
    if (!kind_text) return std::unexpected(kind_text.error());
    // Without `kind` a top-level menu is made.
    ResourceKind kind = K::Menu;
    if (*kind_text) {
      const KindWord* found = nullptr;
      for (const auto& k : kKindWords)
        if (k.word == **kind_text) found = &k;
      if (!found)
        return error(args_error(command_, "kind",
                                "expected one of menu, submenu, normal, check, icon, predefined; got " + **kind_text));
      kind = found->kind;
    }
    auto id = optional_text(call_, command_, "id", limits_.text_bytes);
    if (!id) return std::unexpected(id.error());
    auto text = optional_text(call_, command_, "text", limits_.text_bytes);
    if (!text) return std::unexpected(text.error());
    auto enabled = optional_bool(call_, command_, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto checked = optional_bool(call_, command_, "checked");
    if (!checked) return std::unexpected(checked.error());
    auto accel = optional_text(call_, command_, "accelerator", 64);
    if (!accel) return std::unexpected(accel.error());
    auto icon = icon_arg();
    if (!icon) return std::unexpected(icon.error());
    std::string predefined;
    // A predefined item needs `item` naming a row of kPredefined; its text defaults to that row's
    // text, so kind predefined with item copy reads Copy.
    if (kind == K::PredefinedMenuItem) {
      auto name = required_text(call_, command_, "item", 64);
      if (!name) return std::unexpected(name.error());
      const Predefined* p = predefined_named(*name);
      if (!p) return error(args_error(command_, "item", "unknown predefined item " + *name));
      predefined = *name;
      if (!*text) *text = std::string(p->text);
    }
    std::vector<std::uint64_t> children;
    // Only menus and submenus take initial `items`; for other kinds the key is ignored.
    if (is_menu(kind)) {
      auto v = lookup(call_, command_, "items");
      if (!v) return std::unexpected(v.error());
      if (*v) {
        auto list = id_list(call_, command_, "items", limits_.menu_items);
        if (!list) return std::unexpected(list.error());
        children = std::move(*list);
      }
    }
    // Check the children before anything is made, so a refused call makes nothing.
    auto entries = entries_for(children);
    if (!entries) return std::unexpected(entries.error());
    auto n = create(kind, id->value_or(""), text->value_or(""));
    if (!n) return std::unexpected(n.error());
    (*n)->enabled = enabled->value_or(true);
    (*n)->checked = checked->value_or(false);
    (*n)->accelerator = std::move(*accel);
    (*n)->icon = std::move(*icon);
    (*n)->predefined = std::move(predefined);
    // When a bound refuses the children, the new node is closed again so no object stays made.
    if (auto r = insert_into(**n, *entries, 0); !r) {
      (void)table_.close(owner_, (*n)->rid);
      return std::unexpected(r.error());
    }
    return Json{{"rid", (*n)->rid}, {"id", (*n)->id}};
  }

  // Resolves each rid to one of the page's entries, refusing a rid listed twice or one already
  // under a parent, so an entry is only ever in one menu.
  Result<std::vector<std::shared_ptr<MenuNode>>> entries_for(const std::vector<std::uint64_t>& rids) {
    std::vector<std::shared_ptr<MenuNode>> out;
    std::set<std::uint64_t> seen;
    for (std::uint64_t rid : rids) {
      if (!seen.insert(rid).second) return error("resource " + std::to_string(rid) + " is listed twice");
      auto e = table_.get<MenuNode>(owner_, rid, kEntries, "a menu item or submenu");
      if (!e) return std::unexpected(e.error());
      if ((*e)->parent)
        return error("resource " + std::to_string(rid) + " is already in menu " + std::to_string((*e)->parent->rid) +
                     "; remove it there first");
      out.push_back(std::move(*e));
    }
    return out;
  }

  // Puts `entries` into `menu` at `position` when every bound still holds; else changes nothing.
  Result<> insert_into(MenuNode& menu, const std::vector<std::shared_ptr<MenuNode>>& entries, std::size_t position) {
    if (entries.empty()) return {};
    // Bound on the direct children of this one menu.
    if (menu.children.size() + entries.size() > limits_.menu_items)
      return error("a menu holds at most " + std::to_string(limits_.menu_items) + " items");
    std::size_t added = 0, deepest = 0;
    for (const auto& e : entries) {
      // Entries come parentless, so this holds only when `e` is `menu` itself or one of its
      // ancestors.
      if (contains(*e, menu)) return error("submenu " + std::to_string(e->rid) + " cannot go inside itself");
      added += tree_size(*e);
      deepest = std::max(deepest, height(*e));
    }
    // Items of the whole tree, root not counted: a root with three submenus of two items each
    // holds 9, and adding a submenu with two items makes 12.
    if (tree_size(root_of(menu)) - 1 + added > limits_.menu_tree_items)
      return error("a menu and its submenus hold at most " + std::to_string(limits_.menu_tree_items) + " items");
    // The new deepest level: with `menu` at level 1 and an entry of height 2 the sum is 3, which
    // must stay under menu_depth.
    if (level_of(menu) + deepest >= limits_.menu_depth)
      return error("submenus nest at most " + std::to_string(limits_.menu_depth) + " deep");
    // Reached only when every check passed, so a refused call leaves the tree as it was.
    for (const auto& e : entries) e->parent = &menu;
    menu.children.insert(menu.children.begin() + static_cast<std::ptrdiff_t>(position), entries.begin(), entries.end());
    return {};
  }

  Result<Json> add_items() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    auto list = id_list(call_, command_, "items", limits_.menu_items);
    if (!list) return std::unexpected(list.error());
    // append starts at the end, prepend and insert at 0, and insert then takes its own position.
    std::size_t position = command_ == "append" ? (*menu)->children.size() : 0;
    if (command_ == "insert") {
      auto at = required_id(call_, command_, "position");
      if (!at) return std::unexpected(at.error());
      // A position equal to the size is allowed and appends.
      if (*at > (*menu)->children.size())
        return error(
            args_error(command_, "position",
                       "past the end of the menu, which holds " + std::to_string((*menu)->children.size()) + " items"));
      position = static_cast<std::size_t>(*at);
    }
    auto entries = entries_for(*list);
    if (!entries) return std::unexpected(entries.error());
    if (auto r = insert_into(**menu, *entries, position); !r) return std::unexpected(r.error());
    return changed(**menu);
  }

  // Detaches child `index` from `menu` without closing it; with its parent cleared it can be added
  // to another menu.
  Result<Json> take(MenuNode& menu, std::size_t index) {
    auto gone = menu.children[index];
    menu.children.erase(menu.children.begin() + static_cast<std::ptrdiff_t>(index));
    gone->parent = nullptr;
    show_menu_change(app_, *state_, menu);
    return describe(*gone);
  }

  Result<Json> remove() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    auto item = required_id(call_, command_, "item");
    if (!item) return std::unexpected(item.error());
    // Looks only at direct children, by resource id; an id deeper in the tree is reported as not
    // in the menu.
    auto& children = (*menu)->children;
    for (std::size_t i = 0; i < children.size(); ++i)
      if (children[i]->rid == *item) {
        (void)take(**menu, i);
        return Json(nullptr);
      }
    return error("resource " + std::to_string(*item) + " is not in menu " + std::to_string((*menu)->rid));
  }

  Result<Json> remove_at() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    auto at = required_id(call_, command_, "position");
    if (!at) return std::unexpected(at.error());
    // A position past the end removes nothing and is not an error.
    if (*at >= (*menu)->children.size()) return Json(nullptr);
    return take(**menu, static_cast<std::size_t>(*at));
  }

  Result<Json> items() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    Json out = Json::array();
    for (const auto& c : (*menu)->children) out.push_back(describe(*c));
    return out;
  }

  Result<Json> get() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    auto id = required_text(call_, command_, "id", limits_.text_bytes);
    if (!id) return std::unexpected(id.error());
    // Matches the page-chosen id among direct children only; the first match wins and no match
    // gives null.
    for (const auto& c : (*menu)->children)
      if (c->id == *id) return describe(*c);
    return Json(nullptr);
  }

  // The target window's label: without `window` the owner's label is used, and either way the
  // window must exist.
  Result<std::string> window_arg() {
    auto label = optional_text(call_, command_, "window", limits_.text_bytes);
    if (!label) return std::unexpected(label.error());
    std::string target = label->value_or(owner_);
    if (!app_.get_window(target)) return error("window " + target + " not found");
    return target;
  }

  Result<Json> popup() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    auto window = window_arg();
    if (!window) return std::unexpected(window.error());
    std::optional<std::pair<double, double>> at;
    auto pos = lookup(call_, command_, "at");
    if (!pos) return std::unexpected(pos.error());
    // `at` is optional; without it no position is passed to the backend.
    if (*pos) {
      const Json& p = **pos;
      if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
        return error(args_error(command_, "at", "invalid type: expected {\"x\": number, \"y\": number}"));
      at = std::pair{p["x"].get<double>(), p["y"].get<double>()};
    }
    // The popup gets a fresh spec and its own choice callback rooted at this menu.
    if (auto r = app_.backend().popup_menu(*window, menu_items_of(**menu), at, choice_for(app_, state_, *menu)); !r)
      return std::unexpected(r.error());
    return Json(nullptr);
  }

  Result<Json> set_as_app_menu() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    // The rid of the menu being replaced, or null, is what the call returns.
    Json previous = state_->app_menu ? Json(state_->app_menu->rid) : Json(nullptr);
    state_->app_menu = *menu;
    // Reapplies to every window; windows with a menu of their own keep it, and the first failure
    // ends the loop with later windows not updated.
    for (const auto& label : app_.window_labels())
      if (auto r = show_window_menu(app_, state_, label); !r) return std::unexpected(r.error());
    return previous;
  }

  Result<Json> set_as_window_menu() {
    auto menu = node("rid", kMenus, "a menu or submenu");
    if (!menu) return std::unexpected(menu.error());
    auto window = window_arg();
    if (!window) return std::unexpected(window.error());
    // operator[] makes an empty slot for a window seen the first time.
    auto& slot = state_->window_menus[*window];
    Json previous = slot ? Json(slot->rid) : Json(nullptr);
    slot = *menu;
    if (auto r = show_window_menu(app_, state_, *window); !r) return std::unexpected(r.error());
    return previous;
  }

  Result<Json> create_default() {
    // File, Edit and Window, as desktop applications lay them out.
    struct Sub {
      const char* text;
      std::vector<const char*> items;
    };
    const Sub subs[] = {{"File", {"close_window", "quit"}},
                        {"Edit", {"undo", "redo", "separator", "cut", "copy", "paste", "select_all"}},
                        {"Window", {"minimize", "maximize", "separator", "close_window"}}};
    // Objects the layout makes, the menu and each submenu with its items: 1 + 3 + 8 + 5 = 17,
    // checked against the object limit before the first is created.
    std::size_t needed = 1;
    for (const auto& s : subs) needed += 1 + s.items.size();
    if (table_.live_objects() + needed > limits_.objects)
      return error("too many objects: a page may hold at most " + std::to_string(limits_.objects) +
                   " images, menus, menu items and tray icons; close some with plugin:resources|close");
    auto menu = create(K::Menu, "", "");
    if (!menu) return std::unexpected(menu.error());
    for (const auto& s : subs) {
      auto sub = create(K::Submenu, "", s.text);
      if (!sub) return std::unexpected(sub.error());
      for (const char* name : s.items) {
        // The names come from the fixed layout above, each a row of kPredefined.
        auto item = create(K::PredefinedMenuItem, "", std::string(predefined_named(name)->text));
        if (!item) return std::unexpected(item.error());
        (*item)->predefined = name;
        (*item)->parent = sub->get();
        (*sub)->children.push_back(*item);
      }
      (*sub)->parent = menu->get();
      (*menu)->children.push_back(*sub);
    }
    return Json{{"rid", (*menu)->rid}, {"id", (*menu)->id}};
  }
};

// The commands MenuCommands::run answers; menu_facility returns false for any other name.
bool is_menu_command(std::string_view c) {
  static const std::set<std::string_view> names = {
      "new",        "create_default", "append",          "prepend",
      "insert",     "remove",         "remove_at",       "items",
      "get",        "popup",          "set_as_app_menu", "set_as_window_menu",
      "text",       "set_text",       "is_enabled",      "set_enabled",
      "is_checked", "set_checked",    "set_accelerator", "set_icon"};
  return names.contains(c);
}

}  // namespace

// Specs for the children only; the root itself is the bar or popup, not an entry of it.
std::vector<MenuItemSpec> menu_items_of(const MenuNode& menu) {
  std::vector<MenuItemSpec> out;
  for (const auto& c : menu.children) append_spec(*c, out);
  return out;
}

void show_menu_change(const App& app, ObjectsState& state, const MenuNode& node) {
  // A shown menu is affected when `node` lies in its tree.
  auto shows = [&](const std::shared_ptr<MenuNode>& shown) { return shown && contains(*shown, node); };
  // Trays are found by id; a tray whose icon is gone is skipped, and backend failures are ignored.
  for (const auto& [id, tray] : state.trays)
    if (shows(tray->menu))
      if (auto icon = app.tray_by_id(id)) (void)icon->set_menu(menu_items_of(*tray->menu));
  // The same choice as show_window_menu of which menu a window shows.
  for (const auto& label : app.window_labels()) {
    std::shared_ptr<MenuNode> shown = state.app_menu;
    if (auto it = state.window_menus.find(label); it != state.window_menus.end()) shown = it->second;
    if (shows(shown)) (void)show_window_menu(app, state.shared_from_this(), label);
  }
}

void menu_item_chosen(const App& app, ObjectsState& state, const std::shared_ptr<MenuNode>& root,
                      const std::string& item_id) {
  // `item_id` must be all decimal digits: 12 parses, while 12a is dropped.
  std::uint64_t rid = 0;
  const auto [end, ec] = std::from_chars(item_id.data(), item_id.data() + item_id.size(), rid);
  if (ec != std::errc() || end != item_id.data() + item_id.size()) return;
  // Searched only in the tree the menu was shown from, so an id outside it finds nothing.
  auto node = find_in(root, rid);
  // Only enabled leaf entries act; the root, menus and submenus do nothing, nor do separators
  // below.
  if (!node || node == root || !node->enabled || is_menu(node->kind)) return;
  if (node->kind == K::PredefinedMenuItem && node->predefined == "separator") return;
  // A check item flips before the event, so the payload carries the new state, and the change is
  // redrawn.
  if (node->kind == K::CheckMenuItem) {
    node->checked = !node->checked;
    show_menu_change(app, state, *node);
  }
  Json payload{{"rid", node->rid}, {"id", node->id}};
  if (node->kind == K::CheckMenuItem) payload["checked"] = node->checked;
  (void)app.emit_to(node->owner, "menu-event", std::move(payload));
  if (node->kind != K::PredefinedMenuItem) return;
  // The predefined items that act on the application or on the window of the page that made them.
  const std::string& p = node->predefined;
  if (p == "quit") return app.exit(0);
  // Other predefined names only send the event; the rest act on the window labelled by the item's
  // owner.
  auto window = app.get_window(node->owner);
  if (!window) return;
  if (p == "close_window") (void)window->close();
  else if (p == "minimize") (void)window->minimize();
  else if (p == "maximize") (void)window->toggle_maximize();
  else if (p == "hide") (void)window->hide();
}

Facility menu_facility(std::shared_ptr<ObjectsState> state) {
  // Returns false for commands it does not know, true once a reply is under way.
  return Facility{"menu", {}, [state](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
                    // These two are answered with an error here rather than left to other
                    // handlers.
                    if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp") {
                      r.reject("Command plugin:menu|" + std::string(command) + " is only available on macOS");
                      return true;
                    }
                    if (!is_menu_command(command)) return false;
                    answer(r, MenuCommands(state, command, call, app).run());
                    return true;
                  }};
}

}  // namespace shell::facilities
