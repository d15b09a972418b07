// The tray icon's menu, com.canonical.dbusmenu (dbus/com.canonical.dbusmenu.xml): the tree as the host reads it
// (ids are positions, breadth first) and the clicks it sends back.
#include "shell/gtk/embedded_texts.hpp"
#include "shell/gtk/pixbuf.hpp"
#include "shell/gtk/status_notifier.hpp"

namespace shell::gtk {

namespace {

// Null or empty property names mean every property is wanted; otherwise only the names in the list
// are.
bool wanted(GVariant* names, const char* name) {
  if (!names || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  g_variant_iter_init(&iter, names);
  const char* n;
  while (g_variant_iter_next(&iter, "&s", &n))
    if (g_str_equal(n, name)) return true;
  return false;
}

void answer_unknown_id(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d", id);
}

// The span points into the variant's own data, so it is valid only while that variant lives; the
// callers' VariantPtr keeps it alive for the loop.
std::span<const gint32> ids_of(GVariant* ai) {
  gsize count = 0;
  const auto* list = static_cast<const gint32*>(g_variant_get_fixed_array(ai, &count, sizeof(gint32)));
  return {list, count};
}

}  // namespace

// Each underscore is doubled, so "a_b" is sent as "a__b" and shows a literal underscore instead of
// marking a mnemonic.
std::string dbusmenu_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Returns an empty vector when there is no pixbuf or the PNG encoding fails; callers treat empty
// as no icon.
std::vector<std::uint8_t> png_of(const Image& image) {
  std::vector<std::uint8_t> out;
  auto pixbuf = pixbuf_of(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr)) {
    GCharPtr png(buffer);  // (transfer full)
    // Copied out before png frees the GLib buffer at the end of this block.
    out.assign(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + size);
  }
  return out;
}

// Builds one static table for the process; calls of methods not in it get an UnknownMethod error.
const DbusInterface<StatusNotifierItem>& StatusNotifierItem::menu_interface() {
  using Self = StatusNotifierItem;
  static constexpr DbusMethod<Self> methods[] = {
      {"GetLayout", [](Self& s, GVariant* params, GDBusMethodInvocation* call) { s.get_layout(params, call); }},
      {"GetGroupProperties",
       [](Self& s, GVariant* params, GDBusMethodInvocation* call) { s.get_group_properties(params, call); }},
      {"GetProperty", [](Self& s, GVariant* params, GDBusMethodInvocation* call) { s.get_property(params, call); }},
      {"Event", [](Self& s, GVariant* params, GDBusMethodInvocation* call) { s.event(params, call); }},
      {"EventGroup", [](Self& s, GVariant* params, GDBusMethodInvocation* call) { s.event_group(params, call); }},
      {"AboutToShow",
       [](Self&, GVariant*, GDBusMethodInvocation* call) {
         // Always answers false: the menu never needs refreshing before it is shown.
         g_dbus_method_invocation_return_value(call, g_variant_new("(b)", FALSE));
       }},
      {"AboutToShowGroup",
       [](Self& s, GVariant* params, GDBusMethodInvocation* call) { s.about_to_show_group(params, call); }},
  };
  // These are constant values; each getter returns a new floating variant that GDBus takes.
  static constexpr DbusProperty<Self> properties[] = {
      {"Version", [](const Self&) { return g_variant_new_uint32(3); }},
      {"TextDirection", [](const Self&) { return g_variant_new_string("ltr"); }},
      {"Status", [](const Self&) { return g_variant_new_string("normal"); }},
      {"IconThemePath", [](const Self&) { return g_variant_new_strv(nullptr, 0); }},
  };
  static const DbusInterface<Self> interface {
    kMenuInterface, embedded::com_canonical_dbusmenu_xml(), methods, properties, UnknownMethod::Error
  };
  return interface;
}

void StatusNotifierItem::index_menu() {
  // Entry 0 is the root, which has no item.
  nodes_.assign(1, Node{});
  // Breadth-first, with an explicit queue: the menu's nesting is bounded by whoever built it, not here.
  std::vector<std::pair<int, const std::vector<MenuItemSpec>*>> pending{{0, &spec_.menu}};
  // Uses an index instead of iterators because emplace_back below can reallocate pending; the
  // structured binding copies the pair before that happens. Example: menu [A, B{C, D}, E] gives
  // ids A=1, B=2, E=3, C=4, D=5, with root children {1, 2, 3} and B's children {4, 5}. Nodes keep
  // addresses of spec_'s items, so the index holds only while spec_.menu is unchanged.
  for (std::size_t next = 0; next < pending.size(); ++next) {
    const auto [parent, items] = pending[next];
    for (const auto& item : *items) {
      nodes_.push_back(Node{&item, {}});
      const int id = static_cast<int>(nodes_.size()) - 1;
      nodes_[static_cast<std::size_t>(parent)].children.push_back(id);
      if (!item.children.empty()) pending.emplace_back(id, &item.children);
    }
  }
}

// Menu ids: 0 is the root, entry i of nodes_ is id i (breadth-first over the tree).
GVariant* StatusNotifierItem::menu_item_properties(int id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Values that were not asked for are sunk and freed here, because nothing else would take their
  // floating reference.
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) g_variant_builder_add(&props, "{sv}", name, value);  // floating: the builder takes it
    else VariantPtr::sink(value).reset();                                         // not asked for
  };
  // The id must already be valid: the handlers check known_menu_id first, and menu_layout passes
  // only ids taken from nodes_.
  const Node& node = nodes_[static_cast<std::size_t>(id)];
  // Only the root has no item; it is reported as a submenu holder with no label.
  if (!node.item) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  const MenuItemSpec& item = *node.item;
  using Kind = MenuItemSpec::Kind;
  // Separators get only type and visibility; label, enabled and icon are not sent.
  if (item.kind == Kind::Separator) {
    add("type", g_variant_new_string("separator"));
    add("visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&props);
  }
  add("label", g_variant_new_string(dbusmenu_label(item.text).c_str()));
  add("enabled", g_variant_new_boolean(item.enabled));
  add("visible", g_variant_new_boolean(TRUE));
  if (item.kind == Kind::Check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    // Sends 1 for checked and 0 for unchecked.
    add("toggle-state", g_variant_new_int32(item.checked ? 1 : 0));
  }
  if (item.kind == Kind::Submenu) add("children-display", g_variant_new_string("submenu"));
  if (item.icon) {
    // icon-data is left out entirely when the image cannot be encoded.
    if (auto png = png_of(*item.icon); !png.empty())
      add("icon-data", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, png.data(), png.size(), 1));
  }
  return g_variant_builder_end(&props);
}

VariantPtr StatusNotifierItem::menu_item_property(int id, const char* name) const {
  // Builds every property (null names) and picks one. A name the item lacks, such as toggle-type
  // on a plain item, gives a null pointer.
  auto props = VariantPtr::sink(menu_item_properties(id, nullptr));
  return VariantPtr::adopt(g_variant_lookup_value(props.get(), name, nullptr));  // (transfer full)
}

// Each level is (id, properties, children). A negative depth becomes -1 and walks the whole
// subtree, depth 0 lists no children, and otherwise each level down gets one less. Example: depth
// 1 at the root of the menu above returns ids 1, 2 and 3, each with an empty child list.
GVariant* StatusNotifierItem::menu_layout(int parent, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0)
    for (int id : nodes_[static_cast<std::size_t>(parent)].children)
      g_variant_builder_add(&children, "v", menu_layout(id, depth < 0 ? -1 : depth - 1, names));
  return g_variant_new("(i@a{sv}@av)", parent, menu_item_properties(parent, names), g_variant_builder_end(&children));
}

void StatusNotifierItem::menu_event(int id, const char* event_id) {
  // Acts only on clicked events for ids 1 and up; the root, out-of-range ids and other event kinds
  // are ignored.
  if (id < 1 || static_cast<std::size_t>(id) >= nodes_.size() || !g_str_equal(event_id, "clicked")) return;
  const MenuItemSpec& item = *nodes_[static_cast<std::size_t>(id)].item;
  if (item.kind == MenuItemSpec::Kind::Separator || item.kind == MenuItemSpec::Kind::Submenu) return;
  // The callback gets the item's own id from the spec, not its menu position; disabled items send
  // nothing.
  if (item.enabled && callbacks_.menu_event) callbacks_.menu_event(item.id);
}

// The replies below are floating values, which the invocation takes.

void StatusNotifierItem::get_layout(GVariant* params, GDBusMethodInvocation* invocation) {
  gint32 parent = 0, depth = 0;
  VariantPtr names;
  g_variant_get(params, "(ii@as)", &parent, &depth, names.out());
  // An unknown parent gets an InvalidArgs error instead of an empty layout.
  if (!known_menu_id(parent)) return answer_unknown_id(invocation, parent);
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(u@(ia{sv}av))", revision_, menu_layout(parent, depth, names.get())));
}

void StatusNotifierItem::get_group_properties(GVariant* params, GDBusMethodInvocation* invocation) {
  VariantPtr ids, names;
  g_variant_get(params, "(@ai@as)", ids.out(), names.out());
  GVariantBuilder out;
  g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
  // Unknown ids are skipped silently, so the reply may hold fewer entries than were asked for.
  for (gint32 id : ids_of(ids.get()))
    if (known_menu_id(id)) g_variant_builder_add(&out, "(i@a{sv})", id, menu_item_properties(id, names.get()));
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
}

void StatusNotifierItem::get_property(GVariant* params, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const char* name = nullptr;
  g_variant_get(params, "(i&s)", &id, &name);
  if (!known_menu_id(id)) return answer_unknown_id(invocation, id);
  // Null when the item has no such property, which becomes an InvalidArgs error.
  const VariantPtr value = menu_item_property(id, name);
  if (!value)
    return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                                 name);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));  // "v" takes a reference
}

void StatusNotifierItem::event(GVariant* params, GDBusMethodInvocation* invocation) {
  gint32 id = 0;
  const char* event_id = nullptr;
  g_variant_get(params, "(i&svu)", &id, &event_id, nullptr, nullptr);
  if (!known_menu_id(id)) return answer_unknown_id(invocation, id);
  // The host is answered before the item's callback runs, so the reply does not wait on the
  // callback.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  menu_event(id, event_id);
}

void StatusNotifierItem::event_group(GVariant* params, GDBusMethodInvocation* invocation) {
  GVariantIter* iter = nullptr;
  g_variant_get(params, "(a(isvu))", &iter);
  const VariantIterPtr events(iter);  // (transfer full)
  GVariantBuilder errors;
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  // Events are collected and run only after the reply. Event ids are copied because the borrowed
  // strings live inside the iterated variant.
  std::vector<std::pair<int, std::string>> chosen;
  gint32 id = 0;
  const char* event_id = nullptr;
  while (g_variant_iter_next(events.get(), "(i&svu)", &id, &event_id, nullptr, nullptr)) {
    if (known_menu_id(id)) chosen.emplace_back(id, event_id);
    else g_variant_builder_add(&errors, "i", id);
  }
  // The reply lists only the unknown ids; known ones are then dispatched in the order they came.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
  for (const auto& [i, e] : chosen) menu_event(i, e.c_str());
}

void StatusNotifierItem::about_to_show_group(GVariant* params, GDBusMethodInvocation* invocation) {
  VariantPtr ids;
  g_variant_get(params, "(@ai)", ids.out());
  GVariantBuilder updates, errors;
  g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
  g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
  for (gint32 id : ids_of(ids.get()))
    if (!known_menu_id(id)) g_variant_builder_add(&errors, "i", id);
  // updates is always empty because no item changes before it is shown; only unknown ids are
  // reported.
  g_dbus_method_invocation_return_value(
      invocation, g_variant_new("(@ai@ai)", g_variant_builder_end(&updates), g_variant_builder_end(&errors)));
}

}  // namespace shell::gtk
