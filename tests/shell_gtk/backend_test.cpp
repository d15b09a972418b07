// The desktop backend on its own, under Xvfb: windows from their specs, our own origin and its policy, the page
// bridge, events, close requests and the tray over D-Bus. The program's own parts on it: program_test.cpp.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "desktop.hpp"
#include "shell/gtk/bridge_message.hpp"
#include "shell/gtk/status_notifier.hpp"
#include "shell/gtk/web_window.hpp"
#include "support/https_server.hpp"
#include "support/shell/call_admission.hpp"
#include "support/temp_dir.hpp"
#include "watcher.hpp"
#include "x11_props.hpp"

namespace {

using namespace std::chrono_literals;
using desktoptest::DesktopTest;
using desktoptest::eventually;
using shell::Json;

constexpr const char* kPage = R"(<!doctype html><html><head><title>fixture</title>
<script nonce="fixed-nonce">
  window.__got = [];
  window.__violations = 0;
  document.addEventListener("securitypolicyviolation", () => window.__violations++);
  window.__vornaDeliver = (m) => window.__got.push(m);
  window.post = (m) => window.webkit.messageHandlers.vorna.postMessage(m);
  window.ready = true;
</script></head><body>fixture</body></html>)";

// Serves the one page for every path it is asked, under a policy that lets only its own script run.
class FixtureAssets final : public shell::AssetServer {
 public:
  // Records the path, then calls the hook, then answers. "/missing" gets an empty answer, which
  // the page sees as a 404. Any other path, whatever it is, gets the same page with status 200 and
  // a policy that allows only same-origin scripts and scripts with the fixed nonce.
  shell::ServedAsset serve(std::string_view path) const override {
    {
      // serve answers on the main loop while asked_for is called from the test's code, so both
      // reach paths_ only under mu_.
      std::lock_guard lock(mu_);
      paths_.insert(std::string(path));
    }
    // The hook is called after the lock is released, so whatever it does never runs while mu_ is
    // held.
    if (on_serve) on_serve(path);
    if (path == "/missing") return {};
    return {200, "/index.html", "text/html; charset=utf-8", page, "script-src 'self' 'nonce-fixed-nonce';"};
  }
  // Tells whether serve was ever called with exactly this path; query strings and prefixes do not
  // count.
  bool asked_for(const std::string& path) const {
    std::lock_guard lock(mu_);
    return paths_.contains(path);
  }
  // Runs on the main loop while the page's request is being answered, before the page exists.
  std::function<void(std::string_view path)> on_serve;
  // Tests may edit this copy before the run starts; every path then serves the edited page.
  std::string page = kPage;

 private:
  // Mutable because serve and asked_for are const but still have to record and look up paths.
  mutable std::mutex mu_;
  mutable std::set<std::string> paths_;
};

// Every window starts at 500 by 400 and at "/app" unless the caller says otherwise; the spec's
// other fields keep their defaults.
shell::WindowSpec spec(std::string label, std::string url = "/app") {
  shell::WindowSpec w;
  w.label = std::move(label);
  w.url = std::move(url);
  w.width = 500;
  w.height = 400;
  return w;
}

shell::Context context(std::vector<shell::WindowSpec> windows, std::shared_ptr<FixtureAssets> assets) {
  shell::Context c;
  c.product_name = "Vorna Test";
  c.identifier = "com.vorna.gtktest";
  c.windows = std::move(windows);
  c.assets = std::move(assets);
  c.admission = testsupport::FakeCallAdmission::prefixes({"plugin:window|", "plugin:webview|"});
  c.webview_scheme = "vorna-app";
  c.webview_host = "app.localhost";
  shell::Image icon;
  // A 2 by 2 icon has four pixels of four RGBA bytes each, so the list holds 16 values.
  icon.width = icon.height = 2;
  icon.rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  c.default_window_icon = icon;
  return c;
}

// Pages write their objects' keys in an order of their own.
nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// A linear search, enough for the few atom names in a window state.
bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Builds two windows with opposite settings and reads back what the backend shows of each native
// window.
TEST_F(DesktopTest, WindowSpecsReachTheNativeWindows) {
  auto assets = std::make_shared<FixtureAssets>();
  shell::WindowSpec plain = spec("plain");
  plain.title = "Plain window";
  plain.width = 700;
  plain.height = 500;
  shell::WindowSpec pad = spec("pad", "/app/pad");
  pad.title = "Pad";
  pad.width = 640;
  pad.height = 260;
  pad.resizable = false;
  pad.decorations = false;
  pad.shadow = false;
  pad.transparent = true;
  pad.always_on_top = true;
  pad.skip_taskbar = true;
  pad.center = true;
  pad.visible = false;
  pad.drag_drop_enabled = false;
  run(shell::Builder(), context({plain, pad}, assets), [&](const shell::App& app) {
    // The page counts as loaded only once its own script has set window.ready; until then the
    // window's fields are not checked.
    ASSERT_TRUE(page_until("plain", "window.ready"));
    auto p = backend->window("plain");
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->title, "Plain window");
    EXPECT_TRUE(p->visible);
    EXPECT_EQ(std::pair(p->width, p->height), std::pair(700, 500));
    EXPECT_TRUE(p->resizable);
    EXPECT_TRUE(p->decorated);
    EXPECT_FALSE(p->rgba_visual);
    EXPECT_TRUE(p->accepts_drops);
    EXPECT_EQ(p->uri, "vorna-app://app.localhost/app");
    // The X icon property holds width and height, then one long per pixel: 2 + 2 * 2 = 6 for the 2
    // by 2 default icon.
    EXPECT_EQ(desktoptest::icon_longs(p->xid), 2u + 2 * 2) << "the window icon";

    auto hidden = backend->window("pad");
    ASSERT_TRUE(hidden);
    // A spec with visible = false must not be mapped until show() is called.
    EXPECT_FALSE(hidden->visible) << "a window that starts hidden";
    ASSERT_TRUE(app.get_window("pad")->show());
    ASSERT_TRUE(page_until("pad", "window.ready"));
    auto q = backend->window("pad");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->visible);
    EXPECT_EQ(std::pair(q->width, q->height), std::pair(640, 260));
    // On the 1280 by 1024 screen used here, centring 640 by 260 gives x = (1280 - 640) / 2 = 320
    // and y = (1024 - 260) / 2 = 382.
    EXPECT_EQ(std::pair(q->x, q->y), std::pair((1280 - 640) / 2, (1024 - 260) / 2)) << "centred on the screen";
    EXPECT_FALSE(q->resizable);
    EXPECT_FALSE(q->decorated);
    // See-through where a compositor runs; without one (Xvfb here) opaque, and the page is told so.
    auto opaque = eval("pad", "return 'opaqueWindow' in document.documentElement.dataset;");
    ASSERT_TRUE(opaque);
    // Exactly one of the two is true: either the window got an alpha visual, or the page carries
    // the opaqueWindow mark.
    EXPECT_NE(q->rgba_visual, *opaque == Json(true)) << "an alpha channel only where it can be used";
    EXPECT_FALSE(q->accepts_drops) << "drag and drop is off";
    EXPECT_TRUE(q->skip_taskbar);
    EXPECT_TRUE(q->keep_above);
    EXPECT_EQ(q->uri, "vorna-app://app.localhost/app/pad");
    EXPECT_TRUE(assets->asked_for("/app/pad"));
    // Keep-above and skip-taskbar must show up as _NET_WM_STATE atoms on the window itself, not
    // only in GTK's state.
    const auto state = desktoptest::net_wm_state(q->xid);
    EXPECT_TRUE(has(state, "_NET_WM_STATE_ABOVE"));
    EXPECT_TRUE(has(state, "_NET_WM_STATE_SKIP_TASKBAR"));
    auto transparent = eval("pad", "return getComputedStyle(document.documentElement).backgroundColor;");
    ASSERT_TRUE(transparent);
    // A transparent window leaves the page's root background fully transparent.
    EXPECT_EQ(*transparent, Json("rgba(0, 0, 0, 0)"));

    // Operations from another thread than the loop's reach the window there.
    auto window = app.get_window("pad");
    // These calls come from the test's thread; each result is read back only after the call has
    // returned.
    ASSERT_TRUE(window->hide());
    EXPECT_EQ(window->is_visible(), shell::Result<bool>(false));
    ASSERT_TRUE(window->set_title("Renamed"));
    EXPECT_EQ(backend->window("pad")->title, "Renamed");
    ASSERT_TRUE(window->set_progress_bar(shell::ProgressState::Paused, 40));
    EXPECT_EQ(backend->window("pad")->progress_state, shell::ProgressState::Paused);
    EXPECT_EQ(backend->window("pad")->progress, std::optional<std::uint64_t>(40));
    // Dragging needs a pressed pointer button, and none is held under Xvfb, so the call reports an
    // error.
    auto drag = window->start_dragging();
    EXPECT_FALSE(drag) << "no button is held down";
  });
}

// Checks the served policy from inside the page: the page's own nonce script runs, an injected
// script without the nonce does not, and an unknown path gives 404.
TEST_F(DesktopTest, OwnOriginServesWithThePolicyAndRefusesInlineScriptsWithoutTheNonce) {
  auto assets = std::make_shared<FixtureAssets>();
  run(shell::Builder(), context({spec("main")}, assets), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    // The page's own script carries the nonce, so loading it raises no violation.
    EXPECT_EQ(eval("main", "return window.__violations;"), shell::Result<Json>(Json(0)));
    // The added script has no nonce, so it is blocked and the violation listener counts one. The
    // zero-delay wait lets the violation event fire before the values are read.
    auto injected = eval("main", R"(
      const s = document.createElement("script");
      s.textContent = "window.injected = true";
      document.head.append(s);
      await new Promise((r) => setTimeout(r, 0));
      return [window.injected === true, window.__violations];)");
    ASSERT_TRUE(injected) << injected.error();
    EXPECT_EQ(*injected, Json::parse("[false, 1]"));
    // FixtureAssets answers "/missing" with an empty asset, which must reach fetch as status 404.
    auto missing = eval("main", "return (await fetch('/missing')).status;");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(*missing, Json(404));
  });
}

// Each case posts one message and expects one reply, or none.
struct BridgeCase {
  // Evaluated as the argument of post(), so it may be any expression, including one that builds a
  // cyclic object.
  const char* message;  // a JavaScript expression
  // An empty string means the case expects no reply in __got at all.
  const char* reply;    // the reply's JSON, or "" for none
};

// For each case, posts one message and then checks which replies came back for the case's id.
TEST_F(DesktopTest, BridgeAnswersEachCallOnceIntoTheCallingPage) {
  auto assets = std::make_shared<FixtureAssets>();
  shell::Builder builder;
  // Returning false tells the bridge the command is unknown, and it answers "Command <name> not
  // found"; returning true means the handler owns the reply.
  builder.invoke_handler([](const shell::Invoke& call, const shell::Resolver& r, const shell::App&) {
    if (call.name == "echo") {
      // Echo sends back what the bridge made of the call: the parsed arguments, the calling
      // window's label and whether the caller is our own origin. Case 2 shows that absent
      // arguments arrive as {}.
      r.resolve(Json{{"args", *call.json()}, {"label", call.window_label}, {"local", call.local_origin}});
    } else if (call.name == "twice") {
      // Only the first resolve reaches the page; case 3 expects a single reply with "first".
      r.resolve("first");
      r.resolve("second");
    } else if (call.name == "elsewhere") {
      // The copied resolver outlives the handler call and rejects from a detached thread; the
      // rejection still reaches the page as ok false.
      std::thread([r] { r.reject("from another thread"); }).detach();
    } else if (call.name == "dropped") {
      // Nobody answers; the resolver's last copy goes and the page still hears back.
    } else {
      return false;
    }
    return true;
  });
  // Cases 7 to 9 are refused with a reason: no command name, arguments nested 200 deep, and a
  // cyclic object that JSON.stringify cannot write. Messages without an id, with a fractional id,
  // or that are not objects get no reply at all.
  const BridgeCase cases[] = {
      {R"({id: 1, cmd: "echo", args: {a: [1, "x"]}})",
       R"({"kind":"reply","id":1,"ok":true,"value":{"args":{"a":[1,"x"]},"label":"main","local":true}})"},
      {R"({id: 2, cmd: "echo"})",
       R"({"kind":"reply","id":2,"ok":true,"value":{"args":{},"label":"main","local":true}})"},
      {R"({id: 3, cmd: "twice", args: {}})", R"({"kind":"reply","id":3,"ok":true,"value":"first"})"},
      {R"({id: 4, cmd: "elsewhere", args: {}})", R"({"kind":"reply","id":4,"ok":false,"value":"from another thread"})"},
      {R"({id: 5, cmd: "nothing", args: {}})",
       R"({"kind":"reply","id":5,"ok":false,"value":"Command nothing not found"})"},
      {R"({id: 6, cmd: "plugin:app|name", args: {}})",
       R"({"kind":"reply","id":6,"ok":false,"value":"Command plugin:app|name not allowed by ACL"})"},
      {R"({id: 7, args: {}})", R"({"kind":"reply","id":7,"ok":false,"value":"the call has no command name"})"},
      {R"({id: 8, cmd: "echo", args: JSON.parse("[".repeat(200) + "]".repeat(200))})",
       R"({"kind":"reply","id":8,"ok":false,"value":"JSON nested too deeply"})"},
      {R"((() => { const a = {}; a.self = a; return {id: 9, cmd: "echo", args: a}; })())",
       R"({"kind":"reply","id":9,"ok":false,"value":"the arguments of echo have no JSON form"})"},
      {R"({cmd: "echo", args: {}})", ""},
      {R"({id: 1.5, cmd: "echo", args: {}})", ""},
      {R"("just text")", ""},
      {R"({id: 10, cmd: "dropped", args: {}})", ""},  // answered below, once every copy is gone
  };
  run(std::move(builder), context({spec("main")}, assets), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      // Clears __got, posts the case and then the marker, waits for the marker's reply plus 50 ms,
      // and returns every message except the marker's.
      auto r =
          eval("main",
               std::string("window.__got = []; post(") + c.message + ");" +
                   // a marker call after the case: its reply shows the case's answer had its turn
                   "post({id: 999, cmd: 'echo', args: {}});" +
                   "while (!window.__got.some((m) => m.id === 999)) await new Promise((r) => setTimeout(r, 5));" +
                   "await new Promise((r) => setTimeout(r, 50));" + "return window.__got.filter((m) => m.id !== 999);");
      ASSERT_TRUE(r) << r.error();
      // The dropped case's rejection comes only once the resolver's last copy is gone, so it is
      // not checked here; the check after the loop waits for it.
      if (std::string(c.message).find("dropped") != std::string::npos) continue;
      // *c.reply is false only for the empty string, which means no reply is expected.
      if (*c.reply) EXPECT_EQ(unordered(*r), nlohmann::json::array({nlohmann::json::parse(c.reply)}));
      else EXPECT_EQ(unordered(*r), nlohmann::json::array());
    }
    // Waits for the rejection of id 10; a page that never receives it would stay waiting here
    // until page_until gives up.
    EXPECT_TRUE(page_until("main", "window.__got.some((m) => m.id === 10 && m.ok === false)"))
        << "a call nobody answered is rejected, not left waiting";
  });
}

// A link, a jump action or a tray event raised while the page loads reaches it once it has loaded, in order.
TEST_F(DesktopTest, EventsForAPageThatIsStillLoadingWaitForIt) {
  // The hook raises three events while the page for "/app" is still being served, so each one is
  // raised before any page exists to take it.
  auto assets = std::make_shared<FixtureAssets>();
  std::atomic<int> loads{0};
  assets->on_serve = [&](std::string_view path) {
    // Other paths are skipped, as is any serve that happens before the fixture has an app to emit
    // with.
    if (path != "/app" || !app) return;
    // Each load of "/app" bumps the count: the first page's payloads end in " 1", the reloaded
    // page's in " 2".
    const int load = ++loads;
    for (const char* name : {"deep-link-url", "jump-list-action", "tray-event"})
      ASSERT_TRUE(app->emit(name, Json(std::string(name) + " " + std::to_string(load))));
  };
  run(shell::Builder(), context({spec("main")}, assets), [&](const shell::App&) {
    // Waits for the ready flag and three delivered messages; the events must have waited for the
    // page and then arrived.
    ASSERT_TRUE(page_until("main", "window.ready && window.__got.length >= 3"));
    // The extra 200 ms gives any duplicate or late delivery time to show up before the list is
    // compared.
    auto got = eval("main", "await new Promise((r) => setTimeout(r, 200)); return window.__got.map((m) => m.payload);");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Json::parse(R"(["deep-link-url 1", "jump-list-action 1", "tray-event 1"])"));
    // A reload: the new page gets what was raised while it loaded, and nothing of the old page's.
    ASSERT_TRUE(eval("main", "location.reload();"));
    ASSERT_TRUE(
        page_until("main", "window.ready && window.__got.length >= 3 && window.__got[0].payload.endsWith(' 2')"));
    got = eval("main", "await new Promise((r) => setTimeout(r, 200)); return window.__got.map((m) => m.payload);");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, Json::parse(R"(["deep-link-url 2", "jump-list-action 2", "tray-event 2"])"));
  });
}

// The fixture page with a capturing listener that keeps DOMContentLoaded from the shell's ready script: to the
// shell the page never finishes loading, until the test posts the report itself.
std::string held_page() {
  // Adds a capturing DOMContentLoaded listener at the end of the fixture's script. Capturing
  // listeners on window run before the event reaches the document, and stopImmediatePropagation
  // stops it there.
  std::string page = kPage;
  page.insert(page.find("</script>"),
              "window.addEventListener('DOMContentLoaded', (e) => e.stopImmediatePropagation(), true);\n");
  return page;
}

// The page never reports ready by itself, so every event raised waits in the shell until the test
// posts the ready report.
TEST_F(DesktopTest, EventsPastTheBoundForAPageThatHasNotLoadedDropTheOldestAndTheRestArriveOnceInOrder) {
  auto assets = std::make_shared<FixtureAssets>();
  assets->page = held_page();
  // With a bound of N, the test raises 3N events; only the newest N, numbered 2N to 3N - 1, should
  // survive.
  constexpr int kRaised = 3 * static_cast<int>(shell::gtk::kMaxWaitingEvents);
  constexpr int kFirstKept = kRaised - static_cast<int>(shell::gtk::kMaxWaitingEvents);
  // Stderr is captured to count the warning about dropped events and to make sure no load-timeout
  // message appears.
  testing::internal::CaptureStderr();
  run(shell::Builder(), context({spec("main")}, assets), [&](const shell::App& app) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    for (int i = 0; i < kRaised; ++i) ASSERT_TRUE(app.emit("tick", Json(i)));
    ASSERT_TRUE(backend->window("main"));  // behind the events on the loop: they have all reached the window
    // After 200 ms the page still has nothing, because it has not reported that it is ready.
    EXPECT_EQ(eval("main", "await new Promise((r) => setTimeout(r, 200)); return window.__got.length;"),
              shell::Result<Json>(Json(0)))
        << "nothing goes to a page that has not said it is ready";
    // Posts to vornaReady from the page, sending the ready report the held page kept back.
    ASSERT_TRUE(eval("main", "window.webkit.messageHandlers.vornaReady.postMessage(null);"));
    // Raised after the report, this event goes straight to the page and must arrive after every
    // event that had been waiting.
    ASSERT_TRUE(app.emit("tick", Json("after")));  // straight to the page now, behind what waited
    ASSERT_TRUE(page_until("main", "window.__got.some((m) => m.payload === 'after')"));
    auto got = eval("main", "await new Promise((r) => setTimeout(r, 200)); return window.__got.map((m) => m.payload);");
    ASSERT_TRUE(got) << got.error();
    Json expected = Json::array();
    for (int i = kFirstKept; i < kRaised; ++i) expected.push_back(i);
    expected.push_back("after");
    EXPECT_EQ(*got, expected) << "the newest " << shell::gtk::kMaxWaitingEvents << ", once each, in order";
  });
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string line = "window main: more than " + std::to_string(shell::gtk::kMaxWaitingEvents) +
                           " events wait for its page to load; the oldest are dropped\n";
  std::size_t lines = 0;
  // Counts every occurrence of the full warning line. Thousands of drops must produce a single
  // line, not one line per dropped event.
  for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  // No message about a page that has not loaded may appear, even though this page never reported
  // ready by itself.
  EXPECT_EQ(err.find("has not loaded in"), std::string::npos) << err;
}

// A reply meant for a page that has been replaced must not reach the new page, even when the new
// page reuses the same call id.
TEST_F(DesktopTest, ReplyForAPageThatHasGoneIsDropped) {
  auto assets = std::make_shared<FixtureAssets>();
  std::mutex mu;
  std::optional<shell::Resolver> held;
  int holds = 0;
  shell::Builder builder;
  // Keeps a copy of the latest resolver under mu and counts calls. The second call's copy replaces
  // the first, which drops the first copy.
  builder.invoke_handler([&](const shell::Invoke& call, const shell::Resolver& r, const shell::App&) {
    if (call.name != "hold") return false;
    std::lock_guard lock(mu);
    held = r;
    ++holds;
    return true;
  });
  run(std::move(builder), context({spec("main")}, assets), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    ASSERT_TRUE(eval("main", "post({id: 1, cmd: 'hold', args: {}});"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return held.has_value();
    }));
    // The before flag marks the old page, so the wait that follows can tell when the reloaded page
    // has taken over.
    ASSERT_TRUE(eval("main", "window.before = true; location.reload();"));
    ASSERT_TRUE(page_until("main", "window.ready && !window.before"));
    // The new page's first call has the id the old page's did.
    ASSERT_TRUE(eval("main", "post({id: 1, cmd: 'hold', args: {}});"));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return holds == 2;  // the message reaches the handler after the script that posted it has returned
    }));
    {
      std::lock_guard lock(mu);
      // Resolves the new page's call. The old call's resolver was dropped unanswered, and its
      // rejection was aimed at the page that is gone.
      held->resolve("for the new page");  // the first hold was replaced, and its resolver went unanswered
    }
    // Exactly one reply must arrive, carrying the new page's value. A rejection leaking from the
    // old call would show up here as a second entry or as the wrong first value.
    ASSERT_TRUE(page_until("main", "window.__got.length === 1"));
    EXPECT_EQ(eval("main", "return window.__got[0].value;"), shell::Result<Json>(Json("for the new page")));
  });
}

// Loads the fixture under a foreign base URI in one window and checks that the shell treats it as
// remote for calls and for events.
TEST_F(DesktopTest, PageFromElsewhereIsARemoteCallerAndGetsNoEvents) {
  auto assets = std::make_shared<FixtureAssets>();
  shell::Builder builder;
  // The handler resolves every call, so any refusal the page receives must come from the shell's
  // admission, not from the handler.
  builder.invoke_handler([](const shell::Invoke&, const shell::Resolver& r, const shell::App&) {
    r.resolve("ran");
    return true;
  });
  run(std::move(builder), context({spec("main"), spec("other")}, assets), [&](const shell::App& app) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    // The same HTML under an http base URI is no longer our origin, and from then on the page
    // counts as a remote caller.
    ASSERT_TRUE(backend->load_html("main", kPage, "http://remote.example/"));
    ASSERT_TRUE(page_until("main", "window.ready && location.origin === 'http://remote.example'"));
    ASSERT_TRUE(page_until("other", "window.ready"));
    ASSERT_TRUE(
        eval("main", "post({id: 1, cmd: 'anything', args: {}}); post({id: 2, cmd: 'plugin:window|hide', args: {}});"));
    ASSERT_TRUE(page_until("main", "window.__got.length === 2"));
    EXPECT_EQ(eval("main", "return window.__got.map((m) => m.value);"),
              shell::Result<Json>(Json::parse(R"(["Command anything not allowed by ACL",
                                                  "Command plugin:window|hide not allowed by ACL"])")));
    // The event must reach the window that shows our origin, while the remote page gets nothing
    // beyond its two replies.
    ASSERT_TRUE(app.emit("news", Json("for our pages")));
    ASSERT_TRUE(page_until("other", "window.__got.length === 1"));
    auto event = eval("other", "return window.__got[0];");
    ASSERT_TRUE(event);
    EXPECT_EQ(unordered(*event), nlohmann::json::parse(R"({"kind":"event","name":"news","payload":"for our pages"})"));
    EXPECT_EQ(eval("main", "return window.__got.length;"), shell::Result<Json>(Json(2)));
  });
}

// A frame of another origin inside our page finds the message handlers there as the page does and posts to
// them: none of it reaches the application, no reply goes back into the page, and the page's own calls still
// count as our own content. The frame comes from a plain HTTP server on loopback.
TEST_F(DesktopTest, OnlyThePagesTopFrameReachesTheShell) {
  // The frame looks for both message handlers in its own window and posts to them if they are
  // there. It then tries the top window's handlers, which a cross-origin frame cannot reach and
  // which throw, and finally reports both outcomes to its parent.
  constexpr const char* kFrame = R"(<!doctype html><html><body>frame<script>
    const handlers = window.webkit && window.webkit.messageHandlers;
    const found = !!(handlers && handlers.vorna && handlers.vornaReady);
    if (found) {
      handlers.vorna.postMessage({id: 1, cmd: "from_frame", args: {}});
      handlers.vorna.postMessage({id: 2, cmd: "plugin:window|hide", args: {}});
      handlers.vornaReady.postMessage(null);
    }
    let top_handlers = "reached";
    try { top.webkit.messageHandlers.vorna.postMessage({id: 3, cmd: "from_frame", args: {}}); } catch (e) { top_handlers = "refused"; }
    parent.postMessage({found, top_handlers}, "*");
  </script></body></html>)";
  // Every request to this server returns the frame document as HTML.
  testsupport::HttpsServer frames([&](const std::string&) {
    return testsupport::HttpsResponse{.body = kFrame, .content_type = "text/html; charset=utf-8"};
  });
  auto assets = std::make_shared<FixtureAssets>();
  // When the frame reports, the page keeps the report and makes a call of its own with id 50,
  // which must still count as our own content.
  assets->page.insert(
      assets->page.find("</script>"),
      "addEventListener('message', (e) => { window.__frame = e.data; post({id: 50, cmd: 'echo'}); });\n");
  // The iframe's URL is inserted into the page body, so the frame loads as soon as the page does.
  assets->page.insert(assets->page.find("</body>"), "<iframe src=\"" + frames.base() + "/frame\"></iframe>");
  std::mutex mu;
  std::vector<Json> calls;
  shell::Builder builder;
  // Records each call that reaches the application and whether it counted as our own origin.
  builder.invoke_handler([&](const shell::Invoke& call, const shell::Resolver& r, const shell::App&) {
    std::lock_guard lock(mu);
    calls.push_back(Json{{"cmd", call.name}, {"local", call.local_origin}});
    r.resolve(nullptr);
    return true;
  });
  testing::internal::CaptureStderr();
  run(std::move(builder), context({spec("main")}, assets), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.__frame !== undefined")) << "the frame loaded and ran";
    // found true shows the frame did reach the handler objects; top_handlers "refused" shows that
    // access to the top window's handlers threw.
    EXPECT_EQ(unordered(eval("main", "return window.__frame;").value_or(Json())),
              nlohmann::json::parse(R"({"found": true, "top_handlers": "refused"})"));
    // The backend counts the frame's posts (two calls and a ready report) as messages from another
    // frame instead of passing them on.
    ASSERT_TRUE(eventually([&] { return backend->window("main")->other_frame_messages >= 3; }))
        << backend->window("main")->other_frame_messages;
    ASSERT_TRUE(page_until("main", "window.__got.some((m) => m.id === 50)")) << "the page's own call is answered";
    {
      std::lock_guard lock(mu);
      // Only the page's echo reached the application, marked as our own origin.
      EXPECT_EQ(calls, (std::vector<Json>{{{"cmd", "echo"}, {"local", true}}})) << "nothing of the frame's";
    }
    // The frame's calls got no replies in the page; only id 50 is there.
    EXPECT_EQ(eval("main", "return window.__got.map((m) => m.id);"), shell::Result<Json>(Json::array({50})));
    // The frame's "plugin:window|hide" had no effect on the window.
    EXPECT_TRUE(backend->window("main")->visible);
    // Garbage enough for full collections, with nothing of the page holding the handler objects: the page's
    // calls still carry the key.
    const std::uint64_t dropped = backend->window("main")->other_frame_messages;
    // Builds 30 rounds of 100000 objects to force garbage collection, then posts id 51 and polls
    // for its reply up to 4000 times at 5 ms, about 20 seconds.
    auto after = eval("main", R"(
      for (let round = 0; round < 30; ++round) {
        let junk = [];
        for (let i = 0; i < 100000; ++i) junk.push({i, text: "x" + i});
        await new Promise((r) => setTimeout(r, 0));
      }
      post({id: 51, cmd: 'echo'});
      for (let i = 0; i < 4000 && !window.__got.some((m) => m.id === 51); ++i) await new Promise((r) => setTimeout(r, 5));
      return window.__got.map((m) => m.id);)");
    EXPECT_EQ(after, shell::Result<Json>(Json::array({50, 51})));
    // The unchanged count shows the page's own call after the collections was not taken for a
    // foreign frame's.
    EXPECT_EQ(backend->window("main")->other_frame_messages, dropped);
  });
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string said = "a frame that is not its page's top frame posted to the shell";
  // The warning appears, and the search from just past its first match proves it appears only once
  // for the page, although the frame posted three times.
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said, err.find(said) + 1), std::string::npos) << "once a page: " << err;
}

// Closing "kept" is prevented by its handler, which hides the window instead; closing "gone" goes
// through and destroys it.
TEST_F(DesktopTest, CloseRequestsAreRunEventsThatMayBePrevented) {
  auto assets = std::make_shared<FixtureAssets>();
  std::mutex mu;
  std::vector<std::string> seen;
  // Records every window run event as "<label> close" or "<label> destroyed". Only when the event
  // for "kept" carries an api does the handler hide that window and prevent the close.
  auto on_run_event = [&](const shell::App& app, const shell::RunEvent& event) {
    const auto* w = std::get_if<shell::WindowRunEvent>(&event);
    if (!w) return;
    std::lock_guard lock(mu);
    seen.push_back(w->label + (w->kind == shell::WindowEventKind::CloseRequested ? " close" : " destroyed"));
    if (w->label == "kept" && w->api) {
      (void)app.get_window("kept")->hide();
      w->api->prevent();
    }
  };
  auto events = [&] {
    std::lock_guard lock(mu);
    return seen;
  };
  const int code = run(
      shell::Builder(), context({spec("kept"), spec("gone")}, assets),
      [&](const shell::App& app) {
        ASSERT_TRUE(page_until("kept", "window.ready"));
        ASSERT_TRUE(backend->request_close("kept"));
        // Exactly one event arrives, the close request for "kept"; it was prevented, so no
        // destroyed event follows.
        ASSERT_TRUE(eventually([&] { return events().size() == 1; }));
        EXPECT_TRUE(app.get_window("kept").has_value());
        // The window still exists but is hidden, which is the handler's doing.
        EXPECT_EQ(app.get_window("kept")->is_visible(), shell::Result<bool>(false));
        ASSERT_TRUE(backend->request_close("gone"));
        // "gone" produces a close request and then a destroyed event, bringing the list to three.
        ASSERT_TRUE(eventually([&] { return events().size() == 3; }));
        EXPECT_FALSE(app.get_window("gone").has_value());
        EXPECT_FALSE(backend->window("gone")) << "the native window is gone too";
      },
      on_run_event);
  // The run still ends with code 0 after one window was destroyed and the other kept hidden.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"kept close", "gone close", "gone destroyed"}));
}

// VORNA_WEBVIEW_CONSOLE=1 passes the pages' console on to standard error, one line a message; unset, nothing.
TEST_F(DesktopTest, PageConsoleReachesStandardErrorOnlyWhenAskedFor) {
  auto assets = std::make_shared<FixtureAssets>();
  // Covers a log line with an object and a number, a message containing a newline, a debug line of
  // 9000 characters, an uncaught error thrown from a timer, and a final info line that comes 100
  // ms later.
  const char* script = R"(
    console.log("hello", {a: 1}, 2);
    console.error("two\nlines");
    console.debug("x".repeat(9000));
    setTimeout(() => { throw new Error("boom"); }, 0);
    await new Promise((r) => setTimeout(r, 100));
    console.info("done");)";
  // The first pass sets the variable and expects the console lines; the second runs with the
  // variable unset on a new backend and expects none of them.
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "asked for" : "not asked for");
    if (wanted) ::setenv("VORNA_WEBVIEW_CONSOLE", "1", 1);
    if (!wanted) {
      // A backend runs once, so the second run needs a freshly opened one.
      auto reopened = shell::gtk::GtkBackend::open();  // a backend runs once
      ASSERT_TRUE(reopened);
      backend = *reopened;
    }
    testing::internal::CaptureStderr();
    run(shell::Builder(), context({spec("main")}, assets), [&](const shell::App&) {
      ASSERT_TRUE(page_until("main", "window.ready"));
      ASSERT_TRUE(eval("main", script));
      // Console messages come on their own, not in answer to the eval, so the test sleeps before
      // it reads stderr.
      std::this_thread::sleep_for(300ms);  // the messages travel on their own
    });
    const std::string err = testing::internal::GetCapturedStderr();
    ::unsetenv("VORNA_WEBVIEW_CONSOLE");
    if (!wanted) {
      EXPECT_EQ(err.find("console main"), std::string::npos) << err;
      continue;
    }
    // Arguments are joined with spaces, and objects are written as JSON.
    EXPECT_NE(err.find("console main log: hello {\"a\":1} 2\n"), std::string::npos) << err;
    // The newline is written as the two characters \n, so each message stays on one line.
    EXPECT_NE(err.find("console main error: two\\nlines\n"), std::string::npos) << err;
    // 9000 characters are cut to 8192 and followed by "...".
    EXPECT_NE(err.find("console main debug: " + std::string(8192, 'x') + "...\n"), std::string::npos) << "cut short";
    // An uncaught error is reported at error level, prefixed with "uncaught".
    EXPECT_NE(err.find("console main error: uncaught Error: boom"), std::string::npos) << err;
    EXPECT_NE(err.find("console main info: done\n"), std::string::npos) << err;
  }
}

TEST_F(DesktopTest, DevtoolsToggleOpensAndClosesTheInspector) {
  auto assets = std::make_shared<FixtureAssets>();
  run(shell::Builder(), context({spec("main")}, assets), [&](const shell::App& app) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    EXPECT_FALSE(backend->window("main")->devtools_open);
    // The toggle command passes admission through the "plugin:webview|" prefix and is answered
    // with ok true.
    ASSERT_TRUE(eval("main", "post({id: 1, cmd: 'plugin:webview|internal_toggle_devtools', args: {}});"));
    ASSERT_TRUE(page_until("main", "window.__got.some((m) => m.id === 1)"));
    EXPECT_EQ(eval("main", "return window.__got.find((m) => m.id === 1).ok;"), shell::Result<Json>(Json(true)));
    ASSERT_TRUE(eventually([&] { return backend->window("main")->devtools_open; })) << "the inspector opened";
    // The same toggle through the App's window API closes the inspector the bridge call opened.
    ASSERT_TRUE(app.get_window("main")->toggle_devtools());
    ASSERT_TRUE(eventually([&] { return !backend->window("main")->devtools_open; })) << "and closed again";
  });
}

// The web processes this test process has started (WebKit names them so).
std::set<int> web_processes() {
  // Scans /proc for numeric entries and reads each one's stat. The command name sits between the
  // first '(' and the last ')', since a name may itself contain ')'. The kernel keeps only 15
  // characters of the name, hence "WebKitWebProces".
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = testsupport::read_file(e.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
    // After ')' come a space, the state letter and a space, so close + 4 points at the parent pid.
    // In "123 (WebKitWebProces) S 456 ...", it reads 456. Only children of this process are kept.
    if (std::atoi(stat.c_str() + close + 4) == ::getpid()) out.insert(std::stoi(name));
  }
  return out;
}

TEST_F(DesktopTest, WindowsShareOneWebProcessUnlessAskedOtherwise) {
  auto assets = std::make_shared<FixtureAssets>();
  // The shared pass runs first on the fixture's backend; the separate pass sets the variable and
  // opens a new backend, since a backend runs once.
  for (const bool separate : {false, true}) {
    SCOPED_TRACE(separate ? "VORNA_WEBVIEW_PROCESSES=separate" : "shared");
    if (separate) {
      ::setenv("VORNA_WEBVIEW_PROCESSES", "separate", 1);
      auto reopened = shell::gtk::GtkBackend::open();  // a backend runs once
      ASSERT_TRUE(reopened);
      backend = *reopened;
    }
    // Web processes left over from earlier runs are taken before the windows load, so only new
    // ones are counted.
    const auto before = web_processes();
    run(shell::Builder(), context({spec("main"), spec("other")}, assets), [&](const shell::App&) {
      ASSERT_TRUE(page_until("main", "window.ready"));
      ASSERT_TRUE(page_until("other", "window.ready"));
      std::size_t started = 0;
      for (int pid : web_processes()) started += before.contains(pid) ? 0 : 1;
      // Two windows share one new web process, or get one each when separate processes are asked
      // for.
      EXPECT_EQ(started, separate ? 2u : 1u);
    });
    ::unsetenv("VORNA_WEBVIEW_PROCESSES");
  }
}

// ---- the tray, seen from the desktop's side of the bus

TEST_F(DesktopTest, TrayIsAStatusNotifierItemWithItsMenuActivateAndTooltip) {
  // The watcher plays the desktop's side of the bus, where the tray item registers.
  desktoptest::Watcher watcher(desktoptest::desktop()->bus_address());
  auto assets = std::make_shared<FixtureAssets>();
  std::mutex mu;
  std::vector<std::string> heard;
  // Menu and tray callbacks run on the loop while the test body reads, so heard is reached only
  // under mu.
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    heard.push_back(std::move(what));
  };
  auto noted = [&] {
    std::lock_guard lock(mu);
    return heard;
  };
  shell::Builder builder;
  builder.setup([&](shell::App& app) -> shell::Result<> {
    std::vector<shell::MenuItem> items;
    // The underscore in "Show_it" checks how labels are escaped; "Disabled" checks that a disabled
    // item sends no menu event.
    for (auto [id, text, enabled] :
         {std::tuple{"show", "Show_it", true}, {"off", "Disabled", false}, {"quit", "Quit", true}})
      items.push_back(*shell::MenuItem::create(app, id, text, enabled));
    // A single pixel given as RGBA 10, 20, 30, 40.
    shell::Image icon{{10, 20, 30, 40}, 1, 1};
    auto tray = shell::TrayIconBuilder("main")
                    .icon(icon)
                    .menu(*shell::Menu::create(app, items))
                    .on_menu_event([&](const shell::App&, const shell::MenuEvent& e) { note("menu " + e.id); })
                    .on_tray_icon_event([&](const shell::App&, const shell::TrayIconEvent& e) {
                      note(std::string("click ") +
                           (e.button == shell::MouseButton::Left    ? "left"
                            : e.button == shell::MouseButton::Right ? "right"
                                                                    : "middle") +
                           (e.state == shell::ButtonState::Up ? " up" : " down"));
                    })
                    .build(app);
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  run(std::move(builder), context({spec("main")}, assets), [&](const shell::App& app) {
    ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); })) << "the item registers with the watcher";
    EXPECT_TRUE(watcher.item()->service.starts_with("org.kde.StatusNotifierItem-"));

    // Asks for the layout from the root (0), every level deep (-1), with no property filter.
    auto layout = watcher.call(watcher.menu_path(), "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(layout) << layout.error();
    char* text = g_variant_print(*layout, FALSE);
    // Items get ids 1 to 3 in the order they were given. The label's underscore is doubled,
    // because in dbusmenu a single underscore marks a mnemonic.
    EXPECT_STREQ(text,
                 "(1, (0, {'children-display': <'submenu'>}, [<(1, {'label': <'Show__it'>, 'enabled': <true>, "
                 "'visible': <true>}, @av [])>, <(2, {'label': <'Disabled'>, 'enabled': <false>, 'visible': <true>}, "
                 "@av [])>, <(3, {'label': <'Quit'>, 'enabled': <true>, 'visible': <true>}, @av [])>]))");
    g_free(text);
    g_variant_unref(*layout);

    // Sends a dbusmenu "clicked" event for the given item id.
    auto event = [&](int id) {
      return watcher.call(watcher.menu_path(), "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    };
    ASSERT_TRUE(event(1));
    ASSERT_TRUE(event(2));  // disabled: no menu event
    // An unknown id comes back to the caller as a D-Bus error.
    EXPECT_FALSE(event(7)) << "an id the menu does not have";
    ASSERT_TRUE(event(3));
    // Activate is reported as a left press and release, and ContextMenu as a right press and
    // release, in the order they are called.
    ASSERT_TRUE(
        watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 5, 5)));
    ASSERT_TRUE(
        watcher.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 5, 5)));
    // Two menu events, for show and quit but not the disabled item, then two left and two right
    // button events.
    ASSERT_TRUE(eventually([&] { return noted().size() == 6; }));
    EXPECT_EQ(noted(), (std::vector<std::string>{"menu show", "menu quit", "click left down", "click left up",
                                                 "click right down", "click right up"}));

    auto tooltip = watcher.property("ToolTip");
    ASSERT_TRUE(tooltip) << tooltip.error();
    text = g_variant_print(*tooltip, FALSE);
    // Before a tooltip is set, the ToolTip struct has empty icon name, pixmaps, title and text.
    EXPECT_STREQ(text, "('', [], '', '')");
    g_free(text);
    g_variant_unref(*tooltip);
    // The text goes into the third field, the tooltip's title.
    ASSERT_TRUE(app.tray_by_id("main")->set_tooltip("Focusing: 12 minutes left"));
    tooltip = watcher.property("ToolTip");
    ASSERT_TRUE(tooltip);
    text = g_variant_print(*tooltip, FALSE);
    EXPECT_STREQ(text, "('', [], 'Focusing: 12 minutes left', '')");
    g_free(text);
    g_variant_unref(*tooltip);

    auto pixmap = watcher.property("IconPixmap");
    ASSERT_TRUE(pixmap);
    text = g_variant_print(*pixmap, FALSE);
    // RGBA (10, 20, 30, 40) becomes ARGB (40, 10, 20, 30), that is 0x28, 0x0a, 0x14, 0x1e.
    EXPECT_STREQ(text, "[(1, 1, [0x28, 0x0a, 0x14, 0x1e])]") << "ARGB, alpha first";
    g_free(text);
    g_variant_unref(*pixmap);
    auto is_menu = watcher.property("ItemIsMenu");
    ASSERT_TRUE(is_menu);
    // ItemIsMenu false means the host sends Activate on a left click instead of opening the menu.
    EXPECT_FALSE(g_variant_get_boolean(*is_menu)) << "a left click is Activate";
    g_variant_unref(*is_menu);
  });
}

// Every property a host may read, of the item and of its menu, answers with the type its description gives
// (a getter of another type would reach the host as an error, and GDBus complains on standard error).
TEST_F(DesktopTest, TrayAnswersEveryDescribedPropertyWithItsType) {
  desktoptest::Watcher watcher(desktoptest::desktop()->bus_address());
  auto assets = std::make_shared<FixtureAssets>();
  shell::Builder builder;
  builder.setup([](shell::App& app) -> shell::Result<> {
    auto item = shell::MenuItem::create(app, "quit", "Quit", true);
    auto tray = shell::TrayIconBuilder("main")
                    .icon(shell::Image{{10, 20, 30, 40}, 1, 1})
                    .tooltip("Focusing")
                    .title("Vorna")
                    .menu(*shell::Menu::create(app, {*item}))
                    .build(app);
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  run(std::move(builder), context({spec("main")}, assets), [&](const shell::App&) {
    ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); }));
    const auto item = *watcher.item();
    // Pairs each interface table with the object path it is exported at: the item's own path and
    // its menu's.
    struct Object {
      const shell::gtk::DbusInterface<shell::gtk::StatusNotifierItem>& table;
      std::string path;
    } objects[] = {{shell::gtk::StatusNotifierItem::item_interface(), desktoptest::Watcher::path_of(item)},
                   {shell::gtk::StatusNotifierItem::menu_interface(), watcher.menu_path()}};
    std::size_t read = 0, described = 0;
    for (const auto& object : objects) {
      described += object.table.properties.size();
      const std::string interface(object.table.name);
      // Parses the interface's introspection XML so that each property's declared signature can be
      // compared with what Get returns.
      GDBusInterfaceInfo* info = shell::gtk::dbus_interface_info(object.table.xml, object.table.name);
      ASSERT_NE(info, nullptr) << interface;
      for (GDBusPropertyInfo** p = info->properties; p && *p; ++p) {
        // Each property is read through org.freedesktop.DBus.Properties.Get, as a host would read
        // it, from the item's unique bus name.
        auto reply = watcher.call_at(item.sender, object.path, "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", interface.c_str(), (*p)->name));
        ASSERT_TRUE(reply) << interface << "." << (*p)->name << ": " << reply.error();
        GVariant* value = nullptr;
        g_variant_get(*reply, "(v)", &value);
        EXPECT_STREQ(g_variant_get_type_string(value), (*p)->signature) << interface << "." << (*p)->name;
        g_variant_unref(value);
        g_variant_unref(*reply);
        ++read;
      }
    }
    // The number of properties read from the XML must equal the number of getters in the tables,
    // so no property is described without a getter or the other way round.
    EXPECT_EQ(read, described) << "every property of both interfaces";
  });
}

// Some tray hosts start after the program, or restart; one takes its name before it exports its object.
TEST_F(DesktopTest, TrayRegistersAgainWheneverAWatcherAppearsAndSaysOnceThatThereIsNone) {
  auto assets = std::make_shared<FixtureAssets>();
  shell::Builder builder;
  builder.setup([](shell::App& app) -> shell::Result<> {
    auto item = shell::MenuItem::create(app, "quit", "Quit", true);
    // The tray is built while no watcher is on the bus yet.
    auto tray = shell::TrayIconBuilder("main").menu(*shell::Menu::create(app, {*item})).build(app);
    if (!tray) return std::unexpected(tray.error());
    return {};
  });
  // Stderr is captured to count the "no watcher" message and to make sure nothing reports a
  // refused registration.
  testing::internal::CaptureStderr();
  run(std::move(builder), context({spec("main")}, assets), [&](const shell::App& app) {
    ASSERT_TRUE(eventually([&] { return app.tray_by_id("main").has_value(); }));
    std::this_thread::sleep_for(200ms);  // the bus has told the item that no watcher is there
    {
      // This watcher takes its bus name before it exports its object. The item must still register
      // once the object is there.
      desktoptest::Watcher late(desktoptest::desktop()->bus_address(), /*name_first=*/true);
      // Leaving the scope removes this watcher again, so the next one appears as a restart.
      ASSERT_TRUE(eventually([&] { return late.registrations() >= 1; })) << "a watcher that came later";
    }
    desktoptest::Watcher again(desktoptest::desktop()->bus_address());
    // The restarted watcher gets exactly one registration, not one per watcher seen so far.
    ASSERT_TRUE(eventually([&] { return again.registrations() == 1; })) << "a watcher that restarted";
    EXPECT_FALSE(again.item()->service.empty());
  });
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (auto at = err.find("tray: no status notifier watcher"); at != std::string::npos;
       at = err.find("tray: no status notifier watcher", at + 1))
    ++lines;
  // The missing watcher is reported once, although it went away again after the late watcher left.
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(err.find("refused"), std::string::npos) << err;
}

// ---- the text side, no display needed

TEST(BridgeMessage, PostedMessagesBecomeCallsRefusalsOrNothing) {
  using shell::gtk::PostedMessage;
  using A = PostedMessage::Args;
  // Ids must be positive whole numbers no larger than 2^53 - 1 (9007199254740991), the largest
  // whole number a double holds exactly. 2^53, zero, negative, fractional, infinite and NaN ids
  // are dropped, as is a message with no id. Absent arguments become {}, and arrays are accepted.
  // Nesting 129 levels deep, text that does not parse, and text one byte over kMaxCallArgsBytes
  // are refused with a reason.
  struct Case {
    PostedMessage message;
    std::string expect;  // "call <id> <cmd> <args>", "refuse <id> <text>", "drop"
  } cases[] = {
      {{1.0, "echo", A::Text, R"({"a":1})"}, R"(call 1 echo {"a":1})"},
      {{9007199254740991.0, "echo", A::Absent, ""}, "call 9007199254740991 echo {}"},
      {{2.0, "echo", A::Text, "[1,2]"}, "call 2 echo [1,2]"},
      {{3.0, std::nullopt, A::Text, "{}"}, "refuse 3 the call has no command name"},
      {{4.0, "echo", A::Unreadable, ""}, "refuse 4 the arguments of echo have no JSON form"},
      {{5.0, "echo", A::Text, std::string(129, '[') + std::string(129, ']')}, "refuse 5 JSON nested too deeply"},
      {{6.0, "echo", A::Text, "{"}, "refuse 6 the arguments of echo are not valid JSON"},
      {{7.0, "echo", A::Text, std::string(shell::gtk::kMaxCallArgsBytes + 1, ' ')},
       "refuse 7 the arguments of echo are larger than 16 MiB"},
      {{std::nullopt, "echo", A::Absent, ""}, "drop"},
      {{0.0, "echo", A::Absent, ""}, "drop"},
      {{-1.0, "echo", A::Absent, ""}, "drop"},
      {{1.5, "echo", A::Absent, ""}, "drop"},
      {{9007199254740992.0, "echo", A::Absent, ""}, "drop"},
      {{std::numeric_limits<double>::infinity(), "echo", A::Absent, ""}, "drop"},
      {{std::numeric_limits<double>::quiet_NaN(), "echo", A::Absent, ""}, "drop"},
  };
  for (const auto& c : cases) {
    // The result holds a call, a refusal that still carries the id to answer, or neither, which
    // means the message is dropped without any reply.
    auto read = shell::gtk::read_posted_message(c.message);
    std::string got;
    if (auto* call = std::get_if<shell::gtk::BridgeCall>(&read))
      got = "call " + std::to_string(call->id) + " " + call->cmd + " " + call->args.dump();
    else if (auto* refusal = std::get_if<shell::gtk::BridgeRefusal>(&read))
      got = "refuse " + std::to_string(refusal->id) + " " + refusal->message;
    else got = "drop";
    EXPECT_EQ(got, c.expect) << c.expect;
  }
}

// Scheme and host are compared without regard to case, and path, query and fragment are ignored. A
// port, user info, a longer host or another scheme makes the URI foreign.
TEST(BridgeMessage, OwnOriginIsExactlyOurSchemeAndHost) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"vorna-app://app.localhost/app", true},
      {"vorna-app://app.localhost", true},
      {"VORNA-APP://App.Localhost/x?y#z", true},
      {"vorna-app://app.localhost?q", true},
      {"vorna-app://app.localhost.evil.example/app", false},
      {"vorna-app://app.localhost:8080/app", false},
      {"vorna-app://user@app.localhost/app", false},
      {"vorna-app://other/app", false},
      {"vorna-appx://app.localhost/app", false},
      {"http://app.localhost/app", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::gtk::is_own_origin(c.uri, "vorna-app", "app.localhost"), c.own) << c.uri;
  // With an empty scheme and host, not even a well-formed own URI counts as our own origin.
  EXPECT_FALSE(shell::gtk::is_own_origin("vorna-app://app.localhost/", "", ""));
  // own_url adds the slash between host and path when the path lacks one, and does not double it
  // when it is there.
  EXPECT_EQ(shell::gtk::own_url("vorna-app", "app.localhost", "app/quick-dump"),
            "vorna-app://app.localhost/app/quick-dump");
  EXPECT_EQ(shell::gtk::own_url("vorna-app", "app.localhost", "/app"), "vorna-app://app.localhost/app");
}

TEST(BridgeMessage, DeliveryScriptsCarryTheMessageAsJson) {
  // The script delivers only if the page defines __vornaDeliver as a function, so a page without
  // it gets no error.
  EXPECT_EQ(
      shell::gtk::reply_script(7, shell::Reply{false, Json("Command x not found")}),
      R"(typeof window.__vornaDeliver === "function" && window.__vornaDeliver({"kind":"reply","id":7,"ok":false,"value":"Command x not found"});)");
  // Bytes that are not UTF-8 cannot end the script or throw: they become U+FFFD.
  EXPECT_EQ(shell::gtk::event_script("lan-x", Json(std::string("a\xff\"b"))),
            "typeof window.__vornaDeliver === \"function\" && window.__vornaDeliver({\"kind\":\"event\",\"name\":"
            "\"lan-x\",\"payload\":\"a\xEF\xBF\xBD\\\"b\"});");
}

}  // namespace

namespace {

// Writes to localStorage in one run and reads it back in a second run on a new backend.
TEST_F(DesktopTest, PageStorageOutlivesTheRun) {
  auto assets = std::make_shared<FixtureAssets>();
  run(shell::Builder(), context({spec("main")}, assets), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    // The value is written through the page, so it has to reach the web context's storage on disk
    // to survive the run.
    ASSERT_TRUE(eval("main", "localStorage.setItem('note', 'keep me');"));
  });
  // The next start: a new backend and web context over the same data folder.
  auto reopened = shell::gtk::GtkBackend::open();
  ASSERT_TRUE(reopened);
  backend = *reopened;
  run(shell::Builder(), context({spec("main")}, assets), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "window.ready"));
    // The second backend's page reads the value the first run wrote.
    EXPECT_EQ(eval("main", "return localStorage.getItem('note');"), shell::Result<Json>(Json("keep me")));
  });
}

}  // namespace
