// Objects a page makes, on the desktop backend under Xvfb: a page's tray icon is a StatusNotifierItem of its
// own beside the program's, its menu a dbusmenu whose clicks reach the page; a window menu is a GtkMenuBar and
// a popup a GtkMenu, both read back off the window's widgets; images decode with gdk-pixbuf.
#include <gtk/gtk.h>

#include "desktop.hpp"
#include "shell/objects_cases.hpp"
#include "support/shell/call_admission.hpp"
#include "watcher.hpp"

namespace {

using desktoptest::DesktopTest;
using desktoptest::eventually;
using desktoptest::unordered;
using shell::Json;

// The page every request gets. window.call posts {id, cmd, args} to the vorna message handler,
// then checks every 5 ms for a reply with that id. window.__vornaDeliver files each reply in a
// map, which call empties again. Messages of kind "event" go to window.__events, where the tests
// read menu and tray events. window.ready is set last, so page_until("main", "window.ready") holds
// only once call exists. The nonce is the one named in the policy Page serves with it.
constexpr const char* kPage = R"(<!doctype html><html><head><title>objects</title>
<script nonce="fixed-nonce">
  window.__events = [];
  const replies = new Map();
  window.__vornaDeliver = (m) => {
    if (m.kind === "event") window.__events.push(m);
    else replies.set(m.id, m);
  };
  let next = 1;
  window.call = (cmd, args) => new Promise((resolve, reject) => {
    const id = next++;
    window.webkit.messageHandlers.vorna.postMessage({id, cmd, args});
    const wait = () => {
      const r = replies.get(id);
      if (!r) return setTimeout(wait, 5);
      replies.delete(id);
      r.ok ? resolve(r.value) : reject(r.value);
    };
    wait();
  });
  window.ready = true;
</script></head><body>objects</body></html>)";

// Whatever path is asked for, serve answers with status 200 and kPage, under a script-src of
// 'self' and the fixed nonce. So the window's url "/app" loads this page.
class Page final : public shell::AssetServer {
 public:
  shell::ServedAsset serve(std::string_view) const override {
    return {200, "/index.html", "text/html; charset=utf-8", kPage, "script-src 'self' 'nonce-fixed-nonce';"};
  }
};

// One window, labelled "main" for eval and page_until and titled "Objects", which is how
// main_window finds it among GTK's toplevels. Page serves its assets.
shell::Context context() {
  shell::Context c;
  c.product_name = "Vorna Test";
  c.identifier = "com.vorna.gtktest";
  shell::WindowSpec w;
  w.label = "main";
  w.title = "Objects";
  w.url = "/app";
  w.width = 400;
  w.height = 300;
  c.windows = {w};
  c.assets = std::make_shared<Page>();
  c.admission = testsupport::FakeCallAdmission::local_origin();
  c.webview_scheme = "vorna-app";
  c.webview_host = "app.localhost";
  return c;
}

// Takes over the caller's reference to v and drops it after printing. Pass only a value the caller
// owns and does not use again, as the results of property_of and call_at are used below.
std::string printed(GVariant* v) {
  char* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

// A GTK menu as the user sees it: "-" for a separator, else the item's text, and "disabled", "checked" and
// "items" (its submenu) where they apply.
Json items_of(GtkWidget* shell) {
  // Keys are added only where they differ from a plain enabled item, so expected values name just
  // what matters. For example, a checked "Mute" with no submenu gives {"text": "Mute", "checked":
  // true}. Submenus recurse into "items".
  Json out = Json::array();
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
      out.push_back("-");
      continue;
    }
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    Json item{{"text", label ? label : ""}};
    if (!gtk_widget_get_sensitive(w)) item["disabled"] = true;
    if (GTK_IS_CHECK_MENU_ITEM(w)) item["checked"] = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w)) != FALSE;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) item["items"] = items_of(sub);
    out.push_back(std::move(item));
  }
  // Only the list is freed; the widgets stay with their container.
  g_list_free(children);
  return out;
}

// Depth-first, and it does not look inside a bar once found. It collects every bar rather than the
// first, so menu_bar can report more than one.
void find_menu_bars(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (GTK_IS_MENU_BAR(widget)) {
    out.push_back(widget);
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l; l = l->next) find_menu_bars(GTK_WIDGET(l->data), out);
  g_list_free(children);
}

// The item of `shell` (or of its submenus) with this text.
GtkWidget* item_named(GtkWidget* shell, const std::string& text) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  // The loop ends at the first match, searching each item's submenu before the next sibling.
  // Separators have no label and are skipped.
  for (GList* l = children; l && !found; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(w)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
    if (label && text == label) found = w;
    else if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(w))) found = item_named(sub, text);
  }
  g_list_free(children);
  return found;
}

class PageObjects : public DesktopTest {
 protected:
  // `look` runs on the main loop, the only thread that may touch GTK's widgets.
  Json on_loop(std::function<Json()> look) {
    // The promise is shared so the posted closure still owns it if this call has already given up.
    // After 20 s a string comes back, which differs from every menu value the tests expect, so a
    // stuck loop fails a comparison instead of hanging the driver thread.
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    app->post([promise, look = std::move(look)] { promise->set_value(look()); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return Json("no answer from the loop");
    return future.get();
  }

  // The window "main" among GTK's toplevels (main loop only).
  static GtkWidget* main_window() {
    // Matches on type and title. If several toplevels match, the last one in the list is kept.
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL &&
          g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Objects") == 0)
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
  }

  // The window's menu bar: null when it holds none, else its items, and whether it is on screen.
  Json menu_bar() {
    // Runs on the loop. The answer is one of four: "no window", null when there is no bar, "N menu
    // bars" when there is more than one, or {mapped, items}.
    return on_loop([] {
      GtkWidget* window = main_window();
      if (!window) return Json("no window");
      std::vector<GtkWidget*> bars;
      find_menu_bars(window, bars);
      if (bars.empty()) return Json(nullptr);
      if (bars.size() > 1) return Json(std::to_string(bars.size()) + " menu bars");
      return Json{{"mapped", gtk_widget_get_mapped(bars[0]) != FALSE}, {"items", items_of(bars[0])}};
    });
  }
  // Popups use the same shape, with an "at" key added.
  Json shown_bar(Json items) { return Json{{"mapped", true}, {"items", std::move(items)}}; }

  // The popups attached to the window, each with its items and whether it is on screen.
  Json popups() {
    return on_loop([] {
      GtkWidget* window = main_window();
      if (!window) return Json("no window");
      Json out = Json::array();
      // GTK owns the list returned here, so it is not freed.
      for (GList* l = gtk_menu_get_for_attach_widget(window); l; l = l->next) {
        GtkWidget* menu = GTK_WIDGET(l->data);
        Json popup{{"mapped", gtk_widget_get_mapped(menu) != FALSE}, {"items", items_of(menu)}};
        // Where it stands, from the window's corner.
        GdkWindow* at = gtk_widget_get_window(gtk_widget_get_toplevel(menu));
        // Both origins are in root coordinates, so their difference is the popup's place in the
        // window. A window at (100, 80) with its popup at (130, 110) gives [30, 30]. "at" stays
        // absent while either side has no GdkWindow, so an unrealised popup does not match an
        // expected value.
        int x = 0, y = 0, wx = 0, wy = 0;
        if (at && gtk_widget_get_window(window)) {
          gdk_window_get_origin(at, &x, &y);
          gdk_window_get_origin(gtk_widget_get_window(window), &wx, &wy);
          popup["at"] = {x - wx, y - wy};
        }
        out.push_back(std::move(popup));
      }
      return out;
    });
  }

  // What a click on the item does: the bar's (or the popup's) item named `text` is activated and its menu
  // closed.
  Json click(const std::string& text, bool in_popup) {
    return on_loop([text, in_popup] {
      GtkWidget* window = main_window();
      if (!window) return Json("no window");
      GtkWidget* shell = nullptr;
      if (in_popup) {
        // Only the first attached menu is searched; the popup checks expect at most one.
        if (GList* l = gtk_menu_get_for_attach_widget(window)) shell = GTK_WIDGET(l->data);
      } else {
        std::vector<GtkWidget*> bars;
        find_menu_bars(window, bars);
        if (!bars.empty()) shell = bars[0];
      }
      GtkWidget* item = shell ? item_named(shell, text) : nullptr;
      if (!item) return Json("no item " + text);
      // The item's parent is the shell it sits in, the bar or a submenu. Activating through it
      // reaches nested items such as "Mute", and force_deactivate TRUE closes the menu afterwards.
      GtkWidget* owner = gtk_widget_get_parent(item);
      gtk_menu_shell_activate_item(GTK_MENU_SHELL(owner), item, TRUE);
      return Json(true);
    });
  }

  Json menu_events() {
    // Returns the ids of the menu events in the order the page received them. If eval fails, the
    // error text comes back as a string, which never equals an expected array.
    auto events = eval("main",
                       "return window.__events.filter((e) => e.name === 'menu-event')"
                       ".map((e) => e.payload.id);");
    return events ? *events : Json(events.error());
  }
};

TEST_F(PageObjects, TrayIconOfAPageIsItsOwnItemWhoseMenuClicksReachThePageAndItLeavesTheBus) {
  // The watcher is created before the application runs, so it sees the program's own tray icon
  // register as well as the page's.
  desktoptest::Watcher watcher(desktoptest::desktop()->bus_address());
  shell::Builder builder;
  builder.setup([](shell::App& app) -> shell::Result<> {
    auto tray = shell::TrayIconBuilder("main").tooltip("the program").build(app);
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  // The setup callback makes the program's icon, with tooltip "the program", before the page
  // loads. That is why it is the first item the watcher sees.
  run(std::move(builder), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    ASSERT_TRUE(eventually([&] { return watcher.items().size() == 1; }));
    const auto program = watcher.items()[0];

    // An image from encoded bytes, read back.
    auto image = eval(
        "main", "const rid = await call('plugin:image|from_bytes', {bytes: " + Json(objectstest::png_2x1()).dump() +
                    "}); return [rid, await call('plugin:image|size', {rid}), "
                    "await call('plugin:image|rgba', {rid})];");
    ASSERT_TRUE(image) << image.error();
    // The page's reply comes back through the script engine, which need not keep the keys' order.
    EXPECT_EQ((*image)[1].value("width", Json()), Json(2)) << (*image)[1];
    // Size and rgba are read back through the same rid the page got from from_bytes.
    EXPECT_EQ((*image)[1].value("height", Json()), Json(1)) << (*image)[1];
    EXPECT_EQ((*image)[2], Json(objectstest::kPng2x1Rgba));

    // Item ids in the dbusmenu layout follow this order: Open_now is 1, Sound is 2 and Mute is 3,
    // which is what click() below sends. In the expected layout the label's underscore appears
    // doubled.
    auto made = eval("main", R"(
      const open = await call('plugin:menu|new', {kind: 'normal', id: 'open', text: 'Open_now'});
      const mute = await call('plugin:menu|new', {kind: 'check', id: 'mute', text: 'Mute', checked: true});
      const sub = await call('plugin:menu|new', {kind: 'submenu', text: 'Sound', items: [mute.rid]});
      const menu = await call('plugin:menu|new', {items: [open.rid, sub.rid]});
      return await call('plugin:tray|new', {id: 'focus', menu: menu.rid, icon: )" +
                                 (*image)[0].dump() + R"(, tooltip: 'Focus'});)");
    ASSERT_TRUE(made) << made.error();
    // The page's icon is the second item, with its own connection and its own service name.
    ASSERT_TRUE(eventually([&] { return watcher.items().size() == 2; })) << "a second item registers";
    const auto page_item = watcher.items()[1];
    EXPECT_NE(page_item.sender, program.sender) << "a connection of its own";
    EXPECT_NE(page_item.service, program.service);
    EXPECT_TRUE(page_item.service.starts_with("org.kde.StatusNotifierItem-")) << page_item.service;

    auto id = watcher.property_of(page_item, "Id");
    ASSERT_TRUE(id) << id.error();
    // The Id is the context's identifier and the tray id joined by "-": "com.vorna.gtktest" and
    // "focus".
    EXPECT_EQ(printed(*id), "'com.vorna.gtktest-focus'");
    auto pixmap = watcher.property_of(page_item, "IconPixmap");
    ASSERT_TRUE(pixmap);
    // The pixmap entry is the width 2, the height 1, and then 2 × 1 × 4 = 8 bytes.
    EXPECT_EQ(printed(*pixmap), "[(2, 1, [0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]");
    auto menu_path = watcher.property_of(page_item, "Menu");
    ASSERT_TRUE(menu_path);
    const std::string path = g_variant_get_string(*menu_path, nullptr);
    g_variant_unref(*menu_path);

    // Parent 0 with depth -1 asks for the whole tree, and the empty list asks for every property.
    // The reply is (revision, layout), with revision 1 at this point.
    auto layout = watcher.call_at(page_item.sender, path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(printed(*layout),
              "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Open__now'>, 'enabled': <true>, "
              "'visible': <true>}, @av [])>, <(2, {'label': <'Sound'>, 'enabled': <true>, 'visible': <true>, "
              "'children-display': <'submenu'>}, [<(3, {'label': <'Mute'>, 'enabled': <true>, 'visible': <true>, "
              "'toggle-type': <'checkmark'>, 'toggle-state': <1>}, @av [])>])>]))");

    // Sends a "clicked" Event for a dbusmenu item id and reports whether the call came back.
    auto click = [&](int item) {
      auto r = watcher.call_at(page_item.sender, path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(*r);
      return r.has_value();
    };
    ASSERT_TRUE(click(1));
    ASSERT_TRUE(click(3));
    // Clicking the check item flips it: Mute was made with checked true, so its event carries
    // checked false.
    ASSERT_TRUE(page_until("main", "window.__events.filter((e) => e.name === 'menu-event').length === 2"));
    auto events = eval("main", "return window.__events.filter((e) => e.name === 'menu-event').map((e) => e.payload);");
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[0]["id"], "open");
    EXPECT_EQ((*events)[1]["id"], "mute");
    EXPECT_EQ((*events)[1]["checked"], false);
    // The check item's new state is in the layout, whose revision moved on.
    layout = watcher.call_at(page_item.sender, path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 3, 0, g_variant_new_strv(nullptr, 0)));
    // The second look asks only for item 3 at depth 0. Its revision must have moved on from 1.
    ASSERT_TRUE(layout);
    const std::string after = printed(*layout);
    EXPECT_NE(after.find("'toggle-state': <0>"), std::string::npos) << after;
    EXPECT_FALSE(after.starts_with("(1,")) << after;

    // Activating the item on its StatusNotifierItem object reaches the page as a tray-icon-event
    // for "focus" with state "up".
    ASSERT_TRUE(watcher.call_at(page_item.sender, desktoptest::Watcher::path_of(page_item),
                                "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1, 1)));
    ASSERT_TRUE(page_until("main",
                           "window.__events.some((e) => e.name === 'tray-icon-event' && "
                           "e.payload.id === 'focus' && e.payload.state === 'up')"));

    // The program's icon is out of the page's reach and stays as it was.
    auto refused = eval("main",
                        "try { await call('plugin:tray|remove_by_id', {id: 'main'}); return 'removed'; } "
                        "catch (e) { return e; }");
    ASSERT_TRUE(refused);
    // A page may remove only the icons its own window made; the program's "main" is refused.
    EXPECT_EQ(*refused, Json("the tray icon main is not one this window made"));

    // The name is copied before removal, since the checks below poll until it has no owner.
    const std::string page_name = page_item.service;
    ASSERT_TRUE(watcher.name_has_owner(page_name));
    auto removed = eval("main", "return await call('plugin:tray|remove_by_id', {id: 'focus'});");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, Json(true));
    EXPECT_TRUE(eventually([&] { return !watcher.name_has_owner(page_name); })) << "its bus name is released";
    // Watchers follow the item's connection: the connection closing, not just the name being
    // released, is what tells them the item is gone.
    EXPECT_TRUE(eventually([&] { return !watcher.name_has_owner(page_item.sender); }))
        << "its connection is closed, which is what watchers follow";
    EXPECT_FALSE(watcher.property_of(page_item, "Id")) << "its object is gone";
    // ToolTip is (icon name, pixmaps, title, description), and the program's title is still "the
    // program".
    auto still = watcher.property_of(program, "ToolTip");
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(printed(*still), "('', [], 'the program', '')");
  });
}

TEST_F(PageObjects, MenusShowInTheWindowAndHostileImagesAreRefused) {
  run(shell::Builder{}, context(), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    // No bar until a window menu is set.
    EXPECT_EQ(menu_bar(), Json(nullptr));
    auto made = eval("main", R"(
      const make = async (args) => (await call('plugin:menu|new', args)).rid;
      const r = window.rids = {
        open: await make({kind: 'normal', id: 'open', text: 'Open'}),
        later: await make({kind: 'normal', id: 'later', text: 'Later', enabled: false}),
        mute: await make({kind: 'check', id: 'mute', text: 'Mute', checked: true}),
        line: await make({kind: 'predefined', item: 'separator'}),
        copy: await make({kind: 'predefined', id: 'copy', item: 'copy'}),
      };
      r.sound = await make({kind: 'submenu', id: 'sound', text: 'Sound', items: [r.mute, r.line, r.copy]});
      r.menu = await make({items: [r.open, r.later, r.sound]});
      return await call('plugin:menu|set_as_window_menu', {rid: r.menu});)");
    ASSERT_TRUE(made) << made.error();
    // set_as_window_menu returns the previous menu's rid, and there was none yet.
    EXPECT_EQ(*made, Json(nullptr)) << "no menu before";
    // The bar's submenu as it stands.
    auto sound = [](bool checked, bool with_line, bool disabled = false) {
      Json items = Json::array({{{"text", "Mute"}, {"checked", checked}}});
      if (with_line) items.push_back("-");
      items.push_back({{"text", "Copy"}});
      Json sub{{"text", "Sound"}};
      if (disabled) sub["disabled"] = true;
      sub["items"] = std::move(items);
      return sub;
    };
    const Json later_off = {{"text", "Later"}, {"disabled", true}}, later = {{"text", "Later"}};
    const Json open_file = {{"text", "Open file"}};
    EXPECT_EQ(menu_bar(), shown_bar({{{"text", "Open"}}, later_off, sound(true, true)}));
    // Above the page, which keeps the rest of the window (once GTK has laid the window out again).
    auto webview_at = [&] {
      return unordered(eval("main", "return await call('plugin:webview|webview_position', {});").value_or(Json()));
    };
    int bar_height = 0;
    // Retries until GTK has mapped the one bar and given it a height above 1, and the webview's y
    // equals that height. For example, a 25-pixel bar should put the webview at {x: 0, y: 25}.
    EXPECT_TRUE(eventually([&] {
      bar_height = on_loop([] {
                     std::vector<GtkWidget*> bars;
                     find_menu_bars(main_window(), bars);
                     const bool one = bars.size() == 1 && gtk_widget_get_mapped(bars[0]);
                     return Json(one ? gtk_widget_get_allocated_height(bars[0]) : 0);
                   }).get<int>();
      return bar_height > 1 && webview_at() == unordered(Json{{"x", 0}, {"y", bar_height}});
    })) << webview_at()
        << " below a bar " << bar_height << " high";

    // Each change through the facility shows in the widgets at once, in one bar.
    struct Change {
      const char* call;
      Json bar;
    } changes[] = {
        {"call('plugin:menu|set_text', {rid: rids.open, text: 'Open file'})",
         {open_file, later_off, sound(true, true)}},
        {"call('plugin:menu|set_enabled', {rid: rids.later, enabled: true})", {open_file, later, sound(true, true)}},
        {"call('plugin:menu|set_checked', {rid: rids.mute, checked: false})", {open_file, later, sound(false, true)}},
        {"call('plugin:menu|remove', {rid: rids.sound, item: rids.line})", {open_file, later, sound(false, false)}},
        {"call('plugin:menu|set_enabled', {rid: rids.sound, enabled: false})",
         {open_file, later, sound(false, false, true)}},
        {"call('plugin:menu|set_enabled', {rid: rids.sound, enabled: true})", {open_file, later, sound(false, false)}},
        {"call('plugin:menu|remove', {rid: rids.menu, item: rids.later})", {open_file, sound(false, false)}},
    };
    // menu_bar is read right after each call returns, without eventually: every change must
    // already be in the widgets by then.
    for (const auto& c : changes) {
      auto r = eval("main", std::string("return await ") + c.call + ";");
      ASSERT_TRUE(r) << c.call << ": " << r.error();
      EXPECT_EQ(menu_bar(), shown_bar(c.bar)) << c.call;
    }

    // A click in the bar reaches the page, and a check item's new state shows in the bar built anew.
    EXPECT_EQ(click("Mute", false), Json(true));
    EXPECT_EQ(click("Open file", false), Json(true));
    ASSERT_TRUE(page_until("main", "window.__events.filter((e) => e.name === 'menu-event').length === 2"));
    EXPECT_EQ(menu_events(), (Json{"mute", "open"}));
    EXPECT_EQ(eval("main", "return await call('plugin:menu|is_checked', {rid: rids.mute});").value_or(Json()),
              Json(true));
    EXPECT_EQ(menu_bar(), shown_bar({open_file, sound(true, false)}));

    // A popup: a GtkMenu of its own on screen, attached to the window, one at a time, gone once chosen from.
    auto popped = eval("main", R"(
      await call('plugin:menu|popup', {rid: rids.sound, at: {x: 20, y: 20}});
      return await call('plugin:menu|popup', {rid: rids.menu, at: {x: 30, y: 30}});)");
    ASSERT_TRUE(popped) << popped.error();
    EXPECT_TRUE(eventually([&] { return popups().is_array() && popups().size() == 1; })) << popups();
    // The popup shows the same items as the bar, with mapped true, and stands at the point the
    // page gave.
    Json popup = shown_bar(menu_bar()["items"]);  // the menu's items, as in the bar
    popup["at"] = {30, 30};
    EXPECT_EQ(popups(), Json::array({popup})) << "the second in place of the first, at its point";
    EXPECT_EQ(click("Open file", true), Json(true));
    ASSERT_TRUE(page_until("main", "window.__events.filter((e) => e.name === 'menu-event').length === 3"));
    EXPECT_EQ(menu_events(), (Json{"mute", "open", "open"}));
    // Choosing from the popup closes it and detaches it from the window.
    EXPECT_TRUE(eventually([&] { return popups() == Json::array(); })) << popups();

    // Another menu replaces the bar; a menu emptied takes the bar away, and the page has the window again.
    auto replaced = eval("main", R"(
      const next = (await call('plugin:menu|new', {kind: 'normal', text: 'Next'})).rid;
      rids.other = (await call('plugin:menu|new', {items: [next]})).rid;
      return await call('plugin:menu|set_as_window_menu', {rid: rids.other});)");
    ASSERT_TRUE(replaced) << replaced.error();
    // Setting a new window menu hands back the rid of the one it replaced.
    EXPECT_EQ(*replaced, eval("main", "return rids.menu;").value_or(Json())) << "the previous menu's rid";
    EXPECT_EQ(menu_bar(), shown_bar({{{"text", "Next"}}}));
    // Removing the only item at position 0 empties the menu. An empty window menu takes the bar
    // away, and the webview goes back to y 0.
    ASSERT_TRUE(eval("main", "return await call('plugin:menu|remove_at', {rid: rids.other, position: 0});"));
    EXPECT_EQ(menu_bar(), Json(nullptr));
    EXPECT_TRUE(eventually([&] { return webview_at() == unordered(Json{{"x", 0}, {"y", 0}}); })) << webview_at();

    // Both byte lists are refused at from_bytes. The limits in the expected message are 4096
    // pixels a side and 1048576 in all, and 100000 breaks both. The second image may fail either
    // on its size or while decoding, so either message is accepted.
    auto r = eval("main", R"(
      const refusals = [];
      for (const args of [{bytes: [0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 1, 0x86, 0xa0,
                                   0, 1, 0x86, 0xa0, 8, 6, 0, 0, 0]},
                          {bytes: [71, 73, 70, 56, 57, 97, 255, 255, 255, 255, 0, 0, 0]}]) {
        try { await call('plugin:image|from_bytes', args); refusals.push('made'); } catch (e) { refusals.push(e); }
      }
      return refusals;)");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0],
              "image of 100000 x 100000 pixels is too large: at most 4096 pixels a side and 1048576 pixels in all");
    EXPECT_TRUE((*r)[1].get<std::string>().starts_with("image of 65535 x 65535 pixels is too large") ||
                (*r)[1].get<std::string>().starts_with("the gif image cannot be decoded"))
        << (*r)[1];
  });
}

// A popup without a point shows where the pointer is. The call comes from the page, so no event of the
// window is being handled when it is shown: GTK's own "at the pointer" has nothing to place the menu by.
TEST_F(PageObjects, PopupWithoutAPointShowsAtThePointer) {
  // Standard error is captured over the whole run, so a GTK warning about gtk_menu_popup_at_rect
  // can be looked for afterwards.
  testing::internal::CaptureStderr();
  run(shell::Builder{}, context(), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    // Two points, so that a popup placed the same way every time, regardless of the pointer,
    // cannot pass.
    for (const auto& point : {std::pair{57, 43}, std::pair{200, 150}}) {
      const int x = point.first, y = point.second;
      const Json place = {x, y};
      // The pointer, moved over the window to the point, and read back there.
      auto pointer_at = [&] {
        return on_loop([x, y] {
          GtkWidget* window = main_window();
          GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
          if (!gdk) return Json("no window");
          GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
          int wx = 0, wy = 0, px = 0, py = 0;
          gdk_window_get_origin(gdk, &wx, &wy);
          // The warp is in root coordinates, the window's origin plus the point. The read-back is
          // relative to the window, so it should equal the point, and it is retried until the X
          // server reports it there.
          gdk_device_warp(pointer, gdk_window_get_screen(gdk), wx + x, wy + y);
          gdk_window_get_device_position(gdk, pointer, &px, &py, nullptr);
          return Json{px, py};
        });
      };
      ASSERT_TRUE(eventually([&] { return pointer_at() == place; })) << pointer_at();
      // No "at" is given, so the popup must be placed by the pointer's position. The call returns
      // null.
      auto shown = eval("main", R"(
        const item = (await call('plugin:menu|new', {kind: 'normal', text: 'Here'})).rid;
        const menu = (await call('plugin:menu|new', {items: [item]})).rid;
        return await call('plugin:menu|popup', {rid: menu});)");
      ASSERT_TRUE(shown) << shown.error();
      EXPECT_EQ(*shown, Json(nullptr));
      Json expected = shown_bar({{{"text", "Here"}}});
      expected["at"] = place;
      // The popup's place in the window must equal the pointer's point.
      EXPECT_TRUE(eventually([&] { return popups() == Json::array({expected}); })) << popups();
    }
  });
  const std::string err = testing::internal::GetCapturedStderr();
  // No message naming gtk_menu_popup_at_rect may appear in anything written to standard error
  // during the run.
  EXPECT_EQ(err.find("gtk_menu_popup_at_rect"), std::string::npos) << err;
}

}  // namespace
