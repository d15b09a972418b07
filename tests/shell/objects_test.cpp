// The objects pages make: images, menus and tray icons in the application's resource table, on the headless
// backend.
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"
#include "objects_cases.hpp"
#include "shell/core_commands.hpp"
#include "shell/facilities/resources.hpp"
#include "support/image_files.hpp"
#include "support/shell/call_admission.hpp"

namespace {

using namespace shell;
using shelltest::Harness;

// Texts in menu order, for comparing a recorded menu tree with what was asked for.
std::vector<std::string> item_texts(const std::vector<MenuItemSpec>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

// h is a unique_ptr so that a test can swap in a fresh harness. start grants every call from a
// local origin and passes an optional setup hook to the builder, which lets a test make the
// program's own objects first.
class ObjectsTest : public testing::Test {
 protected:
  void start(SetupHook setup = {}) {
    Context ctx = shelltest::two_windows();
    ctx.admission = testsupport::FakeCallAdmission::local_origin();
    Builder b;
    if (setup) b.setup(std::move(setup));
    h->start(std::move(b), std::move(ctx));
  }
  // Goes through h->invoke, which hands back the Reply itself rather than a future.
  Reply call(const std::string& key, Json args = Json::object(), const std::string& label = "main") {
    Invoke i;
    i.name = key;
    i.body = std::move(args);
    i.window_label = label;
    return h->invoke(std::move(i));
  }
  // The value of a call that must succeed.
  Json ok(const std::string& key, Json args = Json::object(), const std::string& label = "main") {
    Reply r = call(key, std::move(args), label);
    EXPECT_TRUE(r.ok) << key << ": " << r.value.dump();
    return r.value;
  }
  // Trays answer with an object holding "rid" and "id", other makers with the id alone. A failed
  // call yields 0, which ok has already reported, so the test can go on.
  std::uint64_t make(const std::string& key, Json args, const std::string& label = "main") {
    Json v = ok(key, std::move(args), label);
    if (v.is_object() && v.contains("rid")) return v["rid"].get<std::uint64_t>();
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
  }
  // kind, id and text are written after the extra fields, so they win over any of the same keys in
  // more.
  std::uint64_t item(const std::string& kind, const std::string& id, const std::string& text,
                     Json more = Json::object()) {
    more["kind"] = kind;
    more["id"] = id;
    more["text"] = text;
    return make("plugin:menu|new", std::move(more));
  }
  // Syncing first lets events queued on the main loop be recorded before they are filtered by
  // name.
  std::vector<headless::RecordedEvent> events_named(const std::string& label, const std::string& name) {
    h->sync();
    std::vector<headless::RecordedEvent> out;
    for (auto& e : h->backend->events(label))
      if (e.name == name) out.push_back(e);
    return out;
  }
  std::unique_ptr<Harness> h = std::make_unique<Harness>();
};

// Each command in the shared case list is run once, from "main", against a full set of fresh
// objects, with "$" names swapped for real ids.
TEST_F(ObjectsTest, EveryCommandAnswersFromMainAndOnlyOtherPlatformCommandsRefuse) {
  testsupport::TempDir dir;
  const auto png_path = dir.path() / "icon.png";
  {
    // The PNG is written to a real file so that "$png_path" names something from_path can read.
    std::ofstream f(png_path, std::ios::binary);
    const auto bytes = objectstest::png_2x1();
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  for (auto& c : objectstest::object_key_cases()) {
    SCOPED_TRACE(c.key);
    // A fresh harness per case, since commands such as close or remove_at would otherwise take
    // away objects that later cases rely on.
    h = std::make_unique<Harness>();  // each command meets fresh objects
    start();
    // Objects are made in order because later ones hold earlier ids: the submenu holds $check,
    // $menu holds $item, $submenu, $icon_item and $predefined, and $spare stays in no menu so that
    // append, prepend and insert can place it.
    std::map<std::string, Json> names;
    names["$image"] = make("plugin:image|new", {{"rgba", Json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}});
    names["$item"] = item("normal", "open", "Open");
    names["$check"] = item("check", "mute", "Mute");
    names["$icon_item"] = item("icon", "logo", "Logo", {{"icon", names["$image"]}});
    names["$predefined"] = make("plugin:menu|new", {{"kind", "predefined"}, {"item", "quit"}});
    names["$spare"] = item("normal", "spare", "Spare");
    names["$submenu"] = make("plugin:menu|new", {{"kind", "submenu"}, {"text", "More"}, {"items", {names["$check"]}}});
    names["$menu"] = make("plugin:menu|new",
                          {{"items", {names["$item"], names["$submenu"], names["$icon_item"], names["$predefined"]}}});
    names["$tray"] = make("plugin:tray|new", {{"id", "t1"}, {"menu", names["$menu"]}});
    names["$tray_id"] = "t1";
    names["$png_path"] = png_path.string();
    Json args = c.args;
    // Names are replaced at the top level and one level inside arrays, which covers every "$" use
    // in the cases; nested objects such as "at" hold only numbers.
    for (auto& [key, value] : args.items()) {
      if (value.is_string() && names.contains(value.get<std::string>())) value = names[value.get<std::string>()];
      if (value.is_array())
        for (auto& e : value)
          if (e.is_string() && names.contains(e.get<std::string>())) e = names[e.get<std::string>()];
    }
    Reply r = call(c.key, args);
    // No command answers "not available on this platform", so every one is carried out somewhere;
    // only the marked macOS-only ones may fail, and with their own text.
    EXPECT_EQ(r.value.dump().find("not available on this platform"), std::string::npos) << r.value.dump();
    if (c.other_platform_error.empty()) EXPECT_TRUE(r.ok) << r.value.dump();
    else EXPECT_EQ(r.value, Json(c.other_platform_error));
  }
}

TEST_F(ObjectsTest, ImagesKeepTheirPixelsWhicheverWayTheyAreMade) {
  start();
  // Twelve bytes for 3 x 1 pixels at 4 bytes each.
  const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto made = make("plugin:image|new", {{"rgba", pixels}, {"width", 3}, {"height", 1}});
  EXPECT_EQ(ok("plugin:image|size", {{"rid", made}}), (Json{{"width", 3}, {"height", 1}}));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", made}}), Json(pixels));

  auto decoded = make("plugin:image|from_bytes", {{"bytes", objectstest::png_2x1()}});
  EXPECT_EQ(ok("plugin:image|size", {{"rid", decoded}}), (Json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", decoded}}), Json(objectstest::kPng2x1Rgba));

  // A raw byte body is the encoded image itself.
  Invoke raw;
  raw.name = "plugin:image|from_bytes";
  raw.body = objectstest::png_2x1();
  raw.window_label = "main";
  Reply r = h->invoke(std::move(raw));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(ok("plugin:image|size", {{"rid", r.value}}), (Json{{"width", 2}, {"height", 1}}));
}

TEST_F(ObjectsTest, IdsAreTypedOwnedByTheirWindowAndNeverReused) {
  start();
  auto image = make("plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}});
  auto menu = make("plugin:menu|new", Json::object());
  auto check = item("check", "c", "C");
  struct Case {
    std::string key;
    Json args;
    std::string label;
    std::string error;
  } cases[] = {
      {"plugin:menu|items",
       {{"rid", image}},
       "main",
       "resource " + std::to_string(image) + " is an image, not a menu or submenu"},
      {"plugin:image|size", {{"rid", menu}}, "main", "resource " + std::to_string(menu) + " is a menu, not an image"},
      {"plugin:menu|is_checked", {{"rid", check + 1}}, "main", "unknown resource id " + std::to_string(check + 1)},
      {"plugin:menu|set_checked",
       {{"rid", check}, {"checked", true}},
       "quick-dump",
       "unknown resource id " + std::to_string(check)},
      {"plugin:menu|is_checked", {{"rid", 999'999}}, "main", "unknown resource id 999999"},
      {"plugin:tray|set_title",
       {{"rid", image}, {"title", "x"}},
       "main",
       "resource " + std::to_string(image) + " is an image, not a tray icon"},
      {"plugin:resources|close",
       {{"rid", "7"}},
       "main",
       "invalid args `rid` for command `close`: invalid type: expected an unsigned integer"},
      {"plugin:resources|close", {{"rid", image}}, "quick-dump", "unknown resource id " + std::to_string(image)},
  };
  // The table shows three checks on an id: its type ("is an image, not a menu"), its owning window
  // (quick-dump cannot see main's ids and is told they are unknown), and its JSON type, where the
  // string "7" is refused.
  for (const auto& c : cases) {
    Reply r = call(c.key, c.args, c.label);
    EXPECT_FALSE(r.ok) << c.key;
    EXPECT_EQ(r.value, Json(c.error)) << c.key;
  }
  // Closing answers null; a second close and any later use then give the unknown-id text.
  EXPECT_EQ(ok("plugin:resources|close", {{"rid", image}}), Json(nullptr));
  Reply again = call("plugin:resources|close", {{"rid", image}});
  EXPECT_EQ(again.value, Json("unknown resource id " + std::to_string(image)));
  EXPECT_EQ(call("plugin:image|size", {{"rid", image}}).value, Json("unknown resource id " + std::to_string(image)));
  auto next = make("plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}});
  // check was the last id made before the close, so a larger id shows that ids keep rising past
  // closed ones.
  EXPECT_GT(next, check);  // a closed id is not handed out again
}

TEST_F(ObjectsTest, PageTrayShowsItsMenuTreeAndItsEventsReachOnlyItsPage) {
  start();
  auto icon = make("plugin:image|new", {{"rgba", {9, 9, 9, 255}}, {"width", 1}, {"height", 1}});
  auto open = item("normal", "open", "Open", {{"accelerator", "CmdOrCtrl+O"}});
  auto mute = item("check", "mute", "Mute");
  auto line = make("plugin:menu|new", {{"kind", "predefined"}, {"item", "separator"}});
  auto sub = make("plugin:menu|new", {{"kind", "submenu"}, {"text", "Sound"}, {"items", {mute}}});
  auto menu = make("plugin:menu|new", {{"items", {open, line, sub}}});
  // A tray made without an id gets "tray-" followed by its resource id.
  Json made = ok("plugin:tray|new", {{"icon", icon}, {"menu", menu}, {"tooltip", "Focus"}});
  const std::string tray_id = made["id"];
  EXPECT_EQ(tray_id, "tray-" + std::to_string(made["rid"].get<std::uint64_t>()));

  auto tray = h->backend->tray(tray_id);
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->spec.menu.size(), 3u);
  EXPECT_EQ(tray->spec.menu[0].accelerator, "CmdOrCtrl+O");
  EXPECT_EQ(tray->spec.menu[1].kind, MenuItemSpec::Kind::Separator);
  ASSERT_EQ(tray->spec.menu[2].children.size(), 1u);
  EXPECT_EQ(tray->spec.menu[2].children[0].kind, MenuItemSpec::Kind::Check);
  EXPECT_EQ(tray->spec.icon->rgba, (std::vector<std::uint8_t>{9, 9, 9, 255}));
  EXPECT_EQ(tray->tooltip, "Focus");

  // Changes of a menu in use show at once.
  ok("plugin:menu|set_text", {{"rid", open}, {"text", "Open…"}});
  ok("plugin:menu|append", {{"rid", sub}, {"items", {item("normal", "louder", "Louder")}}});
  tray = h->backend->tray(tray_id);
  EXPECT_EQ(tray->spec.menu[0].text, "Open…");
  EXPECT_EQ(item_texts(tray->spec.menu[2].children), (std::vector<std::string>{"Mute", "Louder"}));

  // Menu events carry the item's id as decimal text. Only real items yield events: the submenu and
  // the non-number are dropped, and the click is a separate tray-icon event.
  h->backend->menu_event(tray_id, std::to_string(open));
  h->backend->menu_event(tray_id, std::to_string(mute));
  h->backend->menu_event(tray_id, std::to_string(sub));  // a submenu is no choice
  h->backend->menu_event(tray_id, "not a number");
  h->backend->tray_icon_event({TrayIconEvent::Kind::Click, tray_id, MouseButton::Left, ButtonState::Up});
  auto menu_events = events_named("main", "menu-event");
  ASSERT_EQ(menu_events.size(), 2u);
  EXPECT_EQ(menu_events[0].payload, (Json{{"rid", open}, {"id", "open"}}));
  // The check item's event reports its new state, and the toggle is kept both in the table
  // (is_checked) and in the backend's tree.
  EXPECT_EQ(menu_events[1].payload, (Json{{"rid", mute}, {"id", "mute"}, {"checked", true}}));
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", mute}}), Json(true));
  EXPECT_TRUE(h->backend->tray(tray_id)->spec.menu[2].children[0].checked);
  auto clicks = events_named("main", "tray-icon-event");
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].payload,
            (Json{{"rid", made["rid"]}, {"id", tray_id}, {"kind", "click"}, {"button", "left"}, {"state", "up"}}));
  // Events go only to the page that made the tray, so quick-dump records none.
  EXPECT_TRUE(events_named("quick-dump", "menu-event").empty());
  EXPECT_TRUE(events_named("quick-dump", "tray-icon-event").empty());

  ok("plugin:tray|set_visible", {{"rid", made["rid"]}, {"visible", false}});
  ok("plugin:tray|set_title", {{"rid", made["rid"]}, {"title", "Vorna focus"}});
  // A null menu detaches the tree, leaving the tray with an empty menu.
  ok("plugin:tray|set_menu", {{"rid", made["rid"]}, {"menu", nullptr}});
  tray = h->backend->tray(tray_id);
  EXPECT_FALSE(tray->spec.visible);
  EXPECT_EQ(tray->spec.title, "Vorna focus");
  EXPECT_TRUE(tray->spec.menu.empty());

  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", tray_id}}), made["rid"]);
  // Another window cannot find this tray by id. After removal the owner's lookup gives null and
  // the old resource id is unknown.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", tray_id}}, "quick-dump").value,
            Json("the tray icon " + tray_id + " is not one this window made"));
  EXPECT_EQ(ok("plugin:tray|remove_by_id", {{"id", tray_id}}), Json(true));
  EXPECT_FALSE(h->backend->tray(tray_id));
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", tray_id}}), Json(nullptr));
  EXPECT_EQ(call("plugin:tray|set_tooltip", {{"rid", made["rid"]}, {"tooltip", "x"}}).value,
            Json("unknown resource id " + made["rid"].dump()));

  // Closing a tray's id takes the icon away too.
  Json second = ok("plugin:tray|new", {{"id", "second"}});
  ASSERT_TRUE(h->backend->tray("second"));
  ok("plugin:resources|close", {{"rid", second["rid"]}});
  EXPECT_FALSE(h->backend->tray("second"));
}

TEST_F(ObjectsTest, TheProgramsOwnTrayIsOutOfReach) {
  // The setup hook makes a tray with the id "main" that belongs to the program, not to any page;
  // the cases show that a page can neither replace, see nor remove it.
  start([](App& app) -> Result<> {
    auto tray = TrayIconBuilder("main").tooltip("program").build(app);
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  struct Case {
    std::string key;
    Json args;
    std::string error;
  } cases[] = {
      {"plugin:tray|new", {{"id", "main"}}, "a tray icon with the id main already exists"},
      {"plugin:tray|get_by_id", {{"id", "main"}}, "the tray icon main is not one this window made"},
      {"plugin:tray|remove_by_id", {{"id", "main"}}, "the tray icon main is not one this window made"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.key, c.args).value, Json(c.error)) << c.key;
  auto tray = h->backend->tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "program");
  EXPECT_TRUE(h->app->tray_by_id("main"));
}

TEST_F(ObjectsTest, PopupsAndWindowMenusReportTheChosenItem) {
  start();
  auto open = item("normal", "open", "Open");
  auto close = make("plugin:menu|new", {{"kind", "predefined"}, {"item", "close_window"}});
  auto menu = make("plugin:menu|new", {{"items", {open, close}}});
  ok("plugin:menu|popup", {{"rid", menu}, {"at", {{"x", 4}, {"y", 5}}}});
  auto popup = h->backend->popup("main");
  ASSERT_TRUE(popup);
  EXPECT_EQ(item_texts(popup->items), (std::vector<std::string>{"Open", "Close Window"}));
  EXPECT_EQ(popup->at, (std::pair<double, double>{4, 5}));
  // choose_popup_item plays a user's choice in the popup that main has open.
  h->hooks().choose_popup_item("main", std::to_string(open));
  EXPECT_EQ(events_named("main", "menu-event").size(), 1u);
  EXPECT_EQ(call("plugin:menu|popup", {{"rid", menu}, {"window", "settings"}}).value,
            Json("window settings not found"));
  EXPECT_EQ(call("plugin:menu|popup", {{"rid", menu}, {"at", {{"x", "1"}}}}).value,
            Json("invalid args `at` for command `popup`: invalid type: expected {\"x\": number, \"y\": number}"));

  // set_as_window_menu fits only quick-dump, while set_as_app_menu with the default menu then
  // shows on main and leaves quick-dump its own menu.
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", menu}, {"window", "quick-dump"}}), Json(nullptr));
  ASSERT_TRUE(h->backend->window_menu("quick-dump"));
  EXPECT_FALSE(h->backend->window_menu("main"));
  auto other = make("plugin:menu|create_default", Json::object());
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", other}}), Json(nullptr));
  EXPECT_EQ(item_texts(h->backend->window_menu("main")->items), (std::vector<std::string>{"File", "Edit", "Window"}));
  EXPECT_EQ(item_texts(h->backend->window_menu("quick-dump")->items),
            (std::vector<std::string>{"Open", "Close Window"}));
  // The predefined item acts on the window of the page that made it.
  h->hooks().choose_window_menu_item("quick-dump", std::to_string(close));
  // Closing runs on the main loop after the choice, so the test waits for main's window to be
  // destroyed; quick-dump stays open.
  ASSERT_TRUE(testsupport::wait_until([&] { return h->backend->window("main")->destroyed; }));
  EXPECT_TRUE(h->app->get_window("quick-dump"));
}

TEST_F(ObjectsTest, EntriesOutliveAClosedMenuAndCanMoveOn) {
  start();
  auto open = item("normal", "open", "Open");
  auto menu = make("plugin:menu|new", {{"items", {open}}});
  // Closing the menu's id does not close the items inside it; open can then join another menu, and
  // items reports its descriptor.
  ok("plugin:resources|close", {{"rid", menu}});
  auto other = make("plugin:menu|new", {{"items", {open}}});
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", other}}),
            (Json::array({{{"rid", open}, {"kind", "normal"}, {"id", "open"}}})));
  // A closed item in a menu still shows and still reports its choice.
  ok("plugin:resources|close", {{"rid", open}});
  // The popup is shown after the item's id was closed, and choosing that item still raises one
  // event.
  ok("plugin:menu|popup", {{"rid", other}});
  h->hooks().choose_popup_item("main", std::to_string(open));
  EXPECT_EQ(events_named("main", "menu-event").size(), 1u);
}

TEST_F(ObjectsTest, MenusChangeInPlace) {
  start();
  auto a = item("normal", "a", "A"), b = item("normal", "b", "B"), c = item("normal", "c", "C");
  auto menu = make("plugin:menu|new", {{"items", {a}}});
  ok("plugin:menu|append", {{"rid", menu}, {"items", {c}}});
  // a then c, then b inserted at position 1, gives a, b, c.
  ok("plugin:menu|insert", {{"rid", menu}, {"items", {b}}, {"position", 1}});
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : ok("plugin:menu|items", {{"rid", menu}})) out.push_back(e["id"]);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "b"}}), (Json{{"rid", b}, {"kind", "normal"}, {"id", "b"}}));
  EXPECT_EQ(ok("plugin:menu|get", {{"rid", menu}, {"id", "zz"}}), Json(nullptr));
  // remove_at answers the removed entry's descriptor, and null for a position past the end.
  // Removing c leaves [b], and prepending a and c gives a, c, b.
  EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu}, {"position", 0}}),
            (Json{{"rid", a}, {"kind", "normal"}, {"id", "a"}}));
  EXPECT_EQ(ok("plugin:menu|remove_at", {{"rid", menu}, {"position", 9}}), Json(nullptr));
  ok("plugin:menu|remove", {{"rid", menu}, {"item", c}});
  ok("plugin:menu|prepend", {{"rid", menu}, {"items", {a, c}}});
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(call("plugin:menu|remove", {{"rid", menu}, {"item", 999}}).value,
            Json("resource 999 is not in menu " + std::to_string(menu)));
  ok("plugin:menu|set_enabled", {{"rid", a}, {"enabled", false}});
  EXPECT_EQ(ok("plugin:menu|is_enabled", {{"rid", a}}), Json(false));
  // A predefined item carries its own label, here "Select All".
  EXPECT_EQ(
      ok("plugin:menu|text", {{"rid", make("plugin:menu|new", {{"kind", "predefined"}, {"item", "select_all"}})}}),
      Json("Select All"));
  EXPECT_EQ(call("plugin:menu|is_checked", {{"rid", a}}).value,
            Json("resource " + std::to_string(a) + " is a normal item, not a check item"));
  EXPECT_EQ(call("plugin:menu|set_icon", {{"rid", a}, {"icon", nullptr}}).value,
            Json("resource " + std::to_string(a) + " is a normal item, not an icon item"));
}

// Each call is over a bound or malformed: it fails with its text, makes nothing, and the next call works.
TEST_F(ObjectsTest, HostileCallsAreRefusedAndNothingIsMade) {
  start();
  auto menu = make("plugin:menu|new", Json::object());
  auto in_menu = item("normal", "x", "X");
  ok("plugin:menu|append", {{"rid", menu}, {"items", {in_menu}}});
  auto other_menu = make("plugin:menu|new", Json::object());
  auto sub = make("plugin:menu|new", {{"kind", "submenu"}, {"text", "S"}});
  auto wide = make("plugin:image|new", {{"rgba", std::vector<std::uint8_t>(65 * 4, 1)}, {"width", 65}, {"height", 1}});
  auto icon_item = item("icon", "i", "I");
  auto png = objectstest::png_2x1();
  // Bytes 16 and 20 begin the width and height in the PNG's header chunk, so only the claimed size
  // changes while the pixel data stays 2 x 1.
  auto huge_png = png;  // the same file claiming 100000 x 100000 pixels in its header
  for (int i : {16, 20}) {
    huge_png[i] = 0x00, huge_png[i + 1] = 0x01, huge_png[i + 2] = 0x86, huge_png[i + 3] = 0xa0;
  }
  // A million copies of one id, far past the 1,000-item bound, so the size check must come before
  // any lookup of the items.
  Json million = Json::array();
  for (int i = 0; i < 1'000'000; ++i) million.push_back(in_menu);
  // 31623 x 31623 is past both bounds, and the same text covers a width of 2^31, so the size is
  // checked whole rather than as a wrapped product.
  const std::string too_large =
      "image of 31623 x 31623 pixels is too large: at most 4096 pixels a side and 1048576 pixels in all";
  struct Case {
    std::string key;
    Json args;
    std::string error;
  } cases[] = {
      {"plugin:image|new", {{"rgba", Json::array()}, {"width", 31623}, {"height", 31623}}, too_large},
      {"plugin:image|new",
       {{"rgba", Json::array()}, {"width", 1u << 31}, {"height", 1}},
       "image of 2147483648 x 1 pixels is too large: at most 4096 pixels a side and 1048576 pixels in all"},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: expected 4 bytes (width x height x 4), got 3"},
      {"plugin:image|new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: invalid type: expected numbers from 0 to 255"},
      {"plugin:image|new",
       {{"rgba", Json::array()}, {"width", 0}, {"height", 5}},
       "invalid args `width` for command `new`: an image has at least one pixel"},
      {"plugin:image|from_bytes",
       {{"bytes", huge_png}},
       "image of 100000 x 100000 pixels is too large: at most 4096 pixels a side and 1048576 pixels in all"},
      {"plugin:image|from_bytes",
       {{"bytes", {1, 2, 3, 4, 5}}},
       "unsupported image format: PNG, JPEG, GIF, ICO and BMP are read"},
      {"plugin:image|from_bytes",
       {{"bytes", std::vector<std::uint8_t>(png.begin(), png.begin() + 40)}},
       "the png image cannot be decoded: Premature end-of-file encountered"},
      {"plugin:image|from_bytes",
       {{"bytes", testsupport::progressive_jpeg(1024, 20'000)}},
       "the jpeg image has more than 100 scans"},
      {"plugin:image|from_bytes",
       {{"bytes", {'B', 'M', 'F', '8', 0xFF, 0, 0, 0, 1, 0, 0, 'U', 'T', 'F', 0x32, 0x2D, 0x38, 0x94, 0, 0xFF}}},
       "the bmp image ends before its header"},
      {"plugin:image|from_path",
       {{"path", "/proc/self/status"}},
       "unsupported image format: PNG, JPEG, GIF, ICO and BMP are read"},
      {"plugin:image|from_path", {{"path", "/dev/zero"}}, "/dev/zero is not a regular file"},
      {"plugin:image|from_path",
       {{"path", std::string(5000, 'a')}},
       "invalid args `path` for command `from_path`: longer than 4096 bytes"},
      {"plugin:menu|append",
       {{"rid", menu}, {"items", million}},
       "invalid args `items` for command `append`: more than 1000 items"},
      {"plugin:menu|append",
       {{"rid", other_menu}, {"items", {in_menu}}},
       "resource " + std::to_string(in_menu) + " is already in menu " + std::to_string(menu) +
           "; remove it there first"},
      {"plugin:menu|append",
       {{"rid", sub}, {"items", {sub}}},
       "submenu " + std::to_string(sub) + " cannot go inside itself"},
      {"plugin:menu|append",
       {{"rid", other_menu}, {"items", {sub, sub}}},
       "resource " + std::to_string(sub) + " is listed twice"},
      {"plugin:menu|append",
       {{"rid", other_menu}, {"items", {menu}}},
       "resource " + std::to_string(menu) + " is a menu, not a menu item or submenu"},
      {"plugin:menu|new",
       {{"kind", "window"}},
       "invalid args `kind` for command `new`: expected one of menu, submenu, normal, check, icon, predefined; got "
       "window"},
      {"plugin:menu|new",
       {{"kind", "predefined"}, {"item", "format_disk"}},
       "invalid args `item` for command `new`: unknown predefined item format_disk"},
      {"plugin:menu|set_text",
       {{"rid", in_menu}, {"text", std::string(5000, 'x')}},
       "invalid args `text` for command `set_text`: longer than 4096 bytes"},
      {"plugin:menu|insert",
       {{"rid", menu}, {"items", Json::array()}, {"position", 5}},
       "invalid args `position` for command `insert`: past the end of the menu, which holds 1 items"},
      {"plugin:tray|new", {{"iconAsTemplate", true}}, "icons as templates are only available on macOS"},
      {"plugin:menu|set_icon",
       {{"rid", icon_item}, {"icon", wide}},
       "a menu item's icon is at most 64 x 64 pixels, not 65 x 1"},
      {"plugin:menu|new",
       {{"kind", "icon"}, {"icon", wide}},
       "a menu item's icon is at most 64 x 64 pixels, not 65 x 1"},
  };
  // Each case must fail with its exact text and make nothing, which the checks after the loop
  // confirm.
  for (const auto& c : cases) {
    Reply r = call(c.key, c.args);
    EXPECT_FALSE(r.ok) << c.key;
    EXPECT_EQ(r.value, Json(c.error)) << c.key;
  }
  // other_menu is still empty and no tray exists, so none of the refused append or tray calls left
  // anything behind.
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", other_menu}}), Json::array());
  EXPECT_TRUE(h->backend->tray_ids().empty());

  // Deep menus: a chain of submenus stops at the nesting bound.
  std::uint64_t inner = make("plugin:menu|new", {{"kind", "submenu"}, {"text", "0"}});
  Reply deep;
  int level = 1;
  for (; level < 20; ++level) {
    auto outer = make("plugin:menu|new", {{"kind", "submenu"}, {"text", std::to_string(level)}});
    deep = call("plugin:menu|append", {{"rid", outer}, {"items", {inner}}});
    if (!deep.ok) break;
    inner = outer;
  }
  EXPECT_EQ(level, 8);
  EXPECT_EQ(deep.value, Json("submenus nest at most 8 deep"));

  // Tray icons in a loop: the bound, then a clear error each time.
  int trays = 0;
  Reply tray;
  // Tray calls from one page are counted: sixteen succeed, and the seventeenth fails with the
  // bound's text while the backend still holds exactly sixteen.
  for (int i = 0; i < 40; ++i) {
    tray = call("plugin:tray|new", Json::object());
    if (!tray.ok) break;
    ++trays;
  }
  EXPECT_EQ(trays, 16);
  EXPECT_EQ(tray.value, Json("too many tray icons: pages may make at most 16"));
  EXPECT_EQ(h->backend->tray_ids().size(), 16u);
}

TEST_F(ObjectsTest, ObjectCountIsBoundedAndClosingGivesRoomBack) {
  start();
  std::vector<std::uint64_t> made;
  Reply r;
  // Normal items are made until the per-page bound of 10,000 objects refuses one.
  for (int i = 0; i < 20'000; ++i) {
    r = call("plugin:menu|new", {{"kind", "normal"}, {"text", "x"}});
    if (!r.ok) break;
    made.push_back(r.value["rid"]);
  }
  EXPECT_EQ(made.size(), 10'000u);
  EXPECT_EQ(r.value, Json("too many objects: a page may hold at most 10000 images, menus, menu items and tray icons; "
                          "close some with plugin:resources|close"));
  // Items still in a menu count while they live, whether their ids are open or not.
  auto menu_full = call("plugin:menu|new", Json::object());
  EXPECT_FALSE(menu_full.ok);
  // Closing made[0] frees one place, which the new menu takes while holding made[1]. Closing
  // made[1]'s id frees nothing, since the menu still holds it, so the next item is refused until
  // the menu is closed too.
  ok("plugin:resources|close", {{"rid", made[0]}});
  auto menu = make("plugin:menu|new", {{"items", {made[1]}}});
  ok("plugin:resources|close", {{"rid", made[1]}});
  EXPECT_FALSE(call("plugin:menu|new", {{"kind", "normal"}}).ok);
  ok("plugin:resources|close", {{"rid", menu}});
  EXPECT_TRUE(call("plugin:menu|new", {{"kind", "normal"}}).ok);
  // Other facilities still answer with the object table full and then freed.
  EXPECT_EQ(ok("plugin:app|name"), Json("Vorna App"));
}

}  // namespace

namespace {

// The pixels of all live images share one budget: a reservation past it is refused with nothing taken, and a
// ticket given back makes room again (an image is freed when its last holder, id or menu, lets go).
TEST(ResourceBudget, ImageBytesOfAllImagesTogetherAreBounded) {
  // All images share one budget of 100 bytes: 60 + 41 would make 101 and is refused, while 40
  // reaches exactly 100, after which even 1 byte is refused.
  shell::facilities::ResourceTable table(shell::facilities::ResourceLimits{.image_bytes = 100});
  auto first = table.reserve(60);
  ASSERT_TRUE(first);
  auto second = table.reserve(41);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "too much image data: the images of all pages may hold at most 100 bytes of pixels");
  auto exact = table.reserve(40);
  ASSERT_TRUE(exact) << "up to the bound itself";
  EXPECT_FALSE(table.reserve(1));
  // Resetting the first ticket gives its 60 bytes back, so a second 60 fits again.
  first->reset();
  EXPECT_TRUE(table.reserve(60)) << "a ticket given back makes room";
  EXPECT_FALSE(table.reserve(UINT64_MAX)) << "a huge request cannot wrap past the check";
}

}  // namespace
