// The tray icon's own interface, org.kde.StatusNotifierItem (dbus/org.kde.StatusNotifierItem.xml): what a tray
// host reads of it and the clicks it passes on.
#include "shell/gtk/embedded_texts.hpp"
#include "shell/gtk/status_notifier.hpp"

namespace shell::gtk {

namespace {

// Builds a Click event for the given tray id; clicked calls it twice per click, once for Down and
// once for Up.
TrayIconEvent click(const std::string& tray, MouseButton button, ButtonState state) {
  TrayIconEvent e;
  e.kind = TrayIconEvent::Kind::Click;
  e.id = tray;
  e.button = button;
  e.state = state;
  return e;
}

// An empty list of (width, height, bytes) pixmaps, returned for each icon kind the item does not
// provide.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }
GVariant* no_name() { return g_variant_new_string(""); }

}  // namespace

// The tables are function-local statics, built once and shared by every item; each entry receives
// the item whose object was called.
const DbusInterface<StatusNotifierItem>& StatusNotifierItem::item_interface() {
  using Self = StatusNotifierItem;
  static constexpr DbusMethod<Self> methods[] = {
      {"Activate", [](Self& s, GVariant*, GDBusMethodInvocation* call) { s.clicked(call, MouseButton::Left); }},
      // The host shows the exported menu itself.
      {"ContextMenu", [](Self& s, GVariant*, GDBusMethodInvocation* call) { s.clicked(call, MouseButton::Right); }},
      {"SecondaryActivate",
       [](Self& s, GVariant*, GDBusMethodInvocation* call) { s.clicked(call, MouseButton::Middle); }},
      // Nothing listens for it.
      {"Scroll",
       [](Self&, GVariant*, GDBusMethodInvocation* call) { g_dbus_method_invocation_return_value(call, nullptr); }},
  };
  // Every property is computed from the item's current state when a host reads it, so a setter
  // only has to emit the matching signal.
  static constexpr DbusProperty<Self> properties[] = {
      {"Category", [](const Self&) { return g_variant_new_string("ApplicationStatus"); }},
      {"Id", [](const Self& s) { return g_variant_new_string(s.item_id_.c_str()); }},
      {"Title", [](const Self& s) { return g_variant_new_string(s.shown_title().c_str()); }},
      {"Status", [](const Self& s) { return g_variant_new_string(s.spec_.visible ? "Active" : "Passive"); }},
      {"WindowId", [](const Self&) { return g_variant_new_int32(0); }},
      {"IconThemePath", [](const Self&) { return no_name(); }},
      {"IconName", [](const Self&) { return no_name(); }},
      {"IconPixmap", [](const Self& s) { return s.pixmap(); }},
      {"OverlayIconName", [](const Self&) { return no_name(); }},
      {"OverlayIconPixmap", [](const Self&) { return no_pixmaps(); }},
      {"AttentionIconName", [](const Self&) { return no_name(); }},
      {"AttentionIconPixmap", [](const Self&) { return no_pixmaps(); }},
      {"AttentionMovieName", [](const Self&) { return no_name(); }},
      {"ToolTip", [](const Self& s) { return s.tooltip_value(); }},
      // A left click is Activate, not the menu.
      {"ItemIsMenu", [](const Self&) { return g_variant_new_boolean(FALSE); }},
      {"Menu", [](const Self& s) { return g_variant_new_object_path(s.menu_path_.c_str()); }},
  };
  // An unknown method is answered as Scroll is (GDBus lets none through that the description lacks).
  static const DbusInterface<Self> interface {
    kItemInterface, embedded::org_kde_StatusNotifierItem_xml(), methods, properties, UnknownMethod::AnswerEmpty
  };
  return interface;
}

void StatusNotifierItem::clicked(GDBusMethodInvocation* invocation, MouseButton button) {
  // Answer first: the host must not wait while the application reacts.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // With no callback the host has still had its reply.
  if (!callbacks_.icon_event) return;
  // Down followed by Up, so the application sees a complete press for every button.
  callbacks_.icon_event(click(spec_.id, button, ButtonState::Down));
  callbacks_.icon_event(click(spec_.id, button, ButtonState::Up));
}

// Holds one pixmap at the icon's size, or none when argb_ is empty. argb_ is empty when there is
// no icon or the image had too few bytes. A 16×16 icon gives one entry of 1024 bytes.
GVariant* StatusNotifierItem::pixmap() const {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!argb_.empty()) {
    // The bytes are copied into the variant, so a later set_icon may replace argb_.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(spec_.icon->width),
                          static_cast<gint32>(spec_.icon->height), bytes);  // floating: the builder takes it
  }
  return g_variant_builder_end(&list);
}

// The fields are icon name, icon pixmaps, title and body. Only the title is filled, from the
// tooltip text or "".
GVariant* StatusNotifierItem::tooltip_value() const {
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
  return g_variant_new("(s@a(iiay)ss)", "", g_variant_builder_end(&none), spec_.tooltip.value_or("").c_str(), "");
}

}  // namespace shell::gtk
