// Objects a page makes, on the desktop backend under Xvfb: a page's tray icon is a StatusNotifierItem of its
// own beside the program's, its menu a dbusmenu whose clicks reach the page; images decode with gdk-pixbuf.
#include "desktop.hpp"
#include "shell/objects_cases.hpp"
#include "watcher.hpp"

namespace {

using desktoptest::DesktopTest;
using desktoptest::eventually;
using shell::Json;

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

class Page final : public shell::AssetServer {
 public:
  shell::ServedAsset serve(std::string_view) const override {
    return {200, "/index.html", "text/html; charset=utf-8", kPage, "script-src 'self' 'nonce-fixed-nonce';"};
  }
};

class AdmitLocal final : public shell::CallAdmission {
 public:
  bool allows_builtin(const shell::Invoke& call) const override { return call.local_origin; }
};

shell::Context context() {
  shell::Context c;
  c.product_name = "Vorna Test";
  c.identifier = "com.vorna.gtktest";
  shell::WindowSpec w;
  w.label = "main";
  w.url = "/app";
  w.width = 400;
  w.height = 300;
  c.windows = {w};
  c.assets = std::make_shared<Page>();
  c.admission = std::make_shared<AdmitLocal>();
  c.webview_scheme = "vorna-app";
  c.webview_host = "app.localhost";
  return c;
}

std::string printed(GVariant* v) {
  char* text = g_variant_print(v, FALSE);
  std::string out = text;
  g_free(text);
  g_variant_unref(v);
  return out;
}

class PageObjects : public DesktopTest {};

TEST_F(PageObjects, TrayIconOfAPageIsItsOwnItemWhoseMenuClicksReachThePageAndItLeavesTheBus) {
  desktoptest::Watcher watcher(desktoptest::desktop()->bus_address());
  shell::Builder builder;
  builder.setup([](shell::App& app) -> shell::Result<> {
    auto tray = shell::TrayIconBuilder("main").tooltip("the program").build(app);
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  run(std::move(builder), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    ASSERT_TRUE(eventually([&] { return watcher.items().size() == 1; }));
    const auto program = watcher.items()[0];

    // An image from encoded bytes, read back.
    auto image = eval("main", "const rid = await call('plugin:image|from_bytes', {bytes: " +
                                  Json(objectstest::png_2x1()).dump() +
                                  "}); return [rid, await call('plugin:image|size', {rid}), "
                                  "await call('plugin:image|rgba', {rid})];");
    ASSERT_TRUE(image) << image.error();
    // The page's reply comes back through the script engine, which need not keep the keys' order.
    EXPECT_EQ((*image)[1].value("width", Json()), Json(2)) << (*image)[1];
    EXPECT_EQ((*image)[1].value("height", Json()), Json(1)) << (*image)[1];
    EXPECT_EQ((*image)[2], Json(objectstest::kPng2x1Rgba));

    auto made = eval("main", R"(
      const open = await call('plugin:menu|new', {kind: 'normal', id: 'open', text: 'Open_now'});
      const mute = await call('plugin:menu|new', {kind: 'check', id: 'mute', text: 'Mute', checked: true});
      const sub = await call('plugin:menu|new', {kind: 'submenu', text: 'Sound', items: [mute.rid]});
      const menu = await call('plugin:menu|new', {items: [open.rid, sub.rid]});
      return await call('plugin:tray|new', {id: 'focus', menu: menu.rid, icon: )" + (*image)[0].dump() +
                                 R"(, tooltip: 'Focus'});)");
    ASSERT_TRUE(made) << made.error();
    ASSERT_TRUE(eventually([&] { return watcher.items().size() == 2; })) << "a second item registers";
    const auto page_item = watcher.items()[1];
    EXPECT_NE(page_item.sender, program.sender) << "a connection of its own";
    EXPECT_NE(page_item.service, program.service);
    EXPECT_TRUE(page_item.service.starts_with("org.kde.StatusNotifierItem-")) << page_item.service;

    auto id = watcher.property_of(page_item, "Id");
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(printed(*id), "'com.vorna.gtktest-focus'");
    auto pixmap = watcher.property_of(page_item, "IconPixmap");
    ASSERT_TRUE(pixmap);
    EXPECT_EQ(printed(*pixmap), "[(2, 1, [0xff, 0xff, 0x00, 0x00, 0x80, 0x00, 0x00, 0xff])]");
    auto menu_path = watcher.property_of(page_item, "Menu");
    ASSERT_TRUE(menu_path);
    const std::string path = g_variant_get_string(*menu_path, nullptr);
    g_variant_unref(*menu_path);

    auto layout = watcher.call_at(page_item.sender, path, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(printed(*layout),
              "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Open__now'>, 'enabled': <true>, "
              "'visible': <true>}, @av [])>, <(2, {'label': <'Sound'>, 'enabled': <true>, 'visible': <true>, "
              "'children-display': <'submenu'>}, [<(3, {'label': <'Mute'>, 'enabled': <true>, 'visible': <true>, "
              "'toggle-type': <'checkmark'>, 'toggle-state': <1>}, @av [])>])>]))");

    auto click = [&](int item) {
      auto r = watcher.call_at(page_item.sender, path, "com.canonical.dbusmenu", "Event",
                               g_variant_new("(isvu)", item, "clicked", g_variant_new_int32(0), 0u));
      if (r) g_variant_unref(*r);
      return r.has_value();
    };
    ASSERT_TRUE(click(1));
    ASSERT_TRUE(click(3));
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
    ASSERT_TRUE(layout);
    const std::string after = printed(*layout);
    EXPECT_NE(after.find("'toggle-state': <0>"), std::string::npos) << after;
    EXPECT_FALSE(after.starts_with("(1,")) << after;

    ASSERT_TRUE(watcher.call_at(page_item.sender, desktoptest::Watcher::path_of(page_item),
                                "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1, 1)));
    ASSERT_TRUE(page_until("main", "window.__events.some((e) => e.name === 'tray-icon-event' && "
                                   "e.payload.id === 'focus' && e.payload.state === 'up')"));

    // The program's icon is out of the page's reach and stays as it was.
    auto refused = eval("main", "try { await call('plugin:tray|remove_by_id', {id: 'main'}); return 'removed'; } "
                                "catch (e) { return e; }");
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, Json("the tray icon main is not one this window made"));

    const std::string page_name = page_item.service;
    ASSERT_TRUE(watcher.name_has_owner(page_name));
    auto removed = eval("main", "return await call('plugin:tray|remove_by_id', {id: 'focus'});");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, Json(true));
    EXPECT_TRUE(eventually([&] { return !watcher.name_has_owner(page_name); })) << "its bus name is released";
    EXPECT_TRUE(eventually([&] { return !watcher.name_has_owner(page_item.sender); }))
        << "its connection is closed, which is what watchers follow";
    EXPECT_FALSE(watcher.property_of(page_item, "Id")) << "its object is gone";
    auto still = watcher.property_of(program, "ToolTip");
    ASSERT_TRUE(still) << still.error();
    EXPECT_EQ(printed(*still), "('', [], 'the program', '')");
  });
}

TEST_F(PageObjects, MenusShowInTheWindowAndHostileImagesAreRefused) {
  run(shell::Builder{}, context(), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    auto r = eval("main", R"(
      const open = await call('plugin:menu|new', {kind: 'normal', id: 'open', text: 'Open'});
      const menu = await call('plugin:menu|new', {items: [open.rid]});
      await call('plugin:menu|set_as_window_menu', {rid: menu.rid});
      await call('plugin:menu|popup', {rid: menu.rid, at: {x: 20, y: 20}});
      const refusals = [];
      for (const args of [{bytes: [0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 1, 0x86, 0xa0,
                                   0, 1, 0x86, 0xa0, 8, 6, 0, 0, 0]},
                          {bytes: [71, 73, 70, 56, 57, 97, 255, 255, 255, 255, 0, 0, 0]}]) {
        try { await call('plugin:image|from_bytes', args); refusals.push('made'); } catch (e) { refusals.push(e); }
      }
      return refusals;)");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], "image of 100000 x 100000 pixels is too large: at most 4096 pixels a side and 1048576 pixels in all");
    EXPECT_TRUE((*r)[1].get<std::string>().starts_with("image of 65535 x 65535 pixels is too large") ||
                (*r)[1].get<std::string>().starts_with("the gif image cannot be decoded"))
        << (*r)[1];
  });
}

}  // namespace
