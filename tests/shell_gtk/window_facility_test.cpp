// The window and webview facilities on the desktop backend under a real window manager (openbox): what the
// queries report matches what the X server and xwininfo say of the same window, and the operations reach
// the window manager; at GDK scale 1 and 2, where the X server's pixels are twice GTK's.
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "desktop.hpp"
#include "support/child_process.hpp"
#include "support/shell/call_admission.hpp"
#include "x11_props.hpp"

extern char** environ;

namespace {

using desktoptest::DesktopTest;
using desktoptest::eventually;
using shell::Json;

constexpr const char* kPage = "<!doctype html><html><head><title>w</title></head><body>window</body></html>";

class OnePage final : public shell::AssetServer {
 public:
  shell::ServedAsset serve(std::string_view) const override {
    return {200, "/index.html", "text/html; charset=utf-8", kPage, std::nullopt};
  }
};

// openbox on the test process's X server, for the tests of this suite.
class WindowManager {
 public:
  WindowManager() {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    running_ = pid_ > 0 && eventually([] { return desktoptest::window_manager_running(); }, std::chrono::seconds(20));
  }
  ~WindowManager() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// What xwininfo says of a window: its content's place on the screen and its size.
struct XwinInfo {
  long x = 0, y = 0, width = 0, height = 0;
};

std::optional<XwinInfo> xwininfo(unsigned long xid) {
  const std::string command = "xwininfo -id " + std::to_string(xid) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  auto field = [&](const char* name) -> std::optional<long> {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(std::string(name) + R"(:\s+(-?\d+))"))) return std::nullopt;
    return std::stol(m[1]);
  };
  auto x = field("Absolute upper-left X"), y = field("Absolute upper-left Y"), w = field("Width"), h = field("Height");
  if (!x || !y || !w || !h) return std::nullopt;
  return XwinInfo{*x, *y, *w, *h};
}

// The GDK scale this process opened the display with.
int process_scale() {
  const char* text = std::getenv("GDK_SCALE");
  return text && *text ? std::atoi(text) : 1;
}

// GDK reads GDK_SCALE once, when it opens the display, which this process did before any test: the case of
// another scale runs in a copy of the test binary started with it (an X server, bus and openbox of its own).
void run_at_scale(int scale) {
  testsupport::ChildProcess child(
      desktoptest::this_test_again(),
      testsupport::environment_without({"GDK_SCALE", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"},
                                       {"GDK_SCALE=" + std::to_string(scale)}));
  ASSERT_TRUE(child.started());
  const int code = child.wait_exit(std::chrono::seconds(100));
  if (code == 0 && child.output().find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << "skipped at scale " << scale << ":\n" << child.output();
  EXPECT_EQ(code, 0) << "at scale " << scale << ":\n" << child.output();
  EXPECT_NE(child.output().find("[  PASSED  ] 1 test"), std::string::npos) << child.output();
}

class WindowFacilityOnDesktop : public DesktopTest, public testing::WithParamInterface<int> {
 protected:
  static void SetUpTestSuite() {
    if (desktoptest::desktop()->ready()) wm_ = new WindowManager();
  }
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
  }
  void SetUp() override {
    DesktopTest::SetUp();
    if (IsSkipped()) return;
    if (!wm_ || !wm_->running()) GTEST_SKIP() << "openbox is not available";
  }

  shell::Context context() {
    shell::Context c;
    c.product_name = "Vorna Test";
    c.identifier = "com.vorna.gtktest";
    shell::WindowSpec w;
    w.label = "plain";
    w.title = "Plain window";
    w.url = "/app";
    w.width = 500;
    w.height = 400;
    w.x = 40;
    w.y = 30;
    w.devtools = true;
    // Like "main": no title bar, a shadow, so client-side decorations around an empty one.
    shell::WindowSpec frameless = w;
    frameless.label = "frameless";
    frameless.decorations = false;
    frameless.devtools = false;
    frameless.x = 600;
    c.windows = {w, frameless};
    c.assets = std::make_shared<OnePage>();
    c.admission = testsupport::FakeCallAdmission::prefixes({"plugin:window|", "plugin:webview|"});
    c.webview_scheme = "vorna-app";
    c.webview_host = "app.localhost";
    return c;
  }

  // A call as the window's page makes it, answered on the main loop.
  shell::Reply call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto future = promise->get_future();
    shell::Resolver resolver(name, [promise](shell::Reply r) { promise->set_value(std::move(r)); });
    shell::Invoke invoke;
    invoke.name = name;
    invoke.body = std::move(args);
    invoke.window_label = "plain";
    app->post(
        [a = *app, invoke = std::move(invoke), resolver]() mutable { a.handle_invoke(std::move(invoke), resolver); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, Json("no reply")};
    return future.get();
  }
  Json value(const std::string& name, Json args = Json::object()) {
    auto r = call(name, std::move(args));
    EXPECT_TRUE(r.ok) << name << ": " << r.value;
    return r.value;
  }
  unsigned long xid(const std::string& label = "plain") {
    auto s = backend->window(label);
    return s ? s->xid : 0;
  }
  // The window manager has framed the window and says so.
  bool framed() { return desktoptest::frame_extents(xid()).size() == 4 && xwininfo(xid()).has_value(); }
  bool has_state(const std::string& atom) {
    auto state = desktoptest::net_wm_state(xid());
    return std::find(state.begin(), state.end(), atom) != state.end();
  }

  static WindowManager* wm_;
};

WindowManager* WindowFacilityOnDesktop::wm_ = nullptr;

// Sizes and places are the X server's pixels (xwininfo's, _NET_FRAME_EXTENTS'); the window spec's and GTK's
// are `s` times fewer.
TEST_P(WindowFacilityOnDesktop, QueriesMatchTheXServerAndOperationsReachTheWindowManager) {
  const int s = GetParam();
  if (process_scale() != s) return run_at_scale(s);
  run(shell::Builder(), context(), [&](const shell::App&) {
    ASSERT_TRUE(eventually([&] { return framed(); })) << "openbox frames the window";
    EXPECT_EQ(value("plugin:window|scale_factor"), Json(static_cast<double>(s)));

    // Place and size: the content is what xwininfo reports; the frame adds the window manager's extents.
    ASSERT_TRUE(eventually([&] {
      auto x = xwininfo(xid());
      return x && value("plugin:window|inner_position") == Json{{"x", x->x}, {"y", x->y}};
    })) << value("plugin:window|inner_position")
        << " where xwininfo has " << xwininfo(xid()).value_or(XwinInfo{}).x << ", "
        << xwininfo(xid()).value_or(XwinInfo{}).y;
    const auto x = *xwininfo(xid());
    const auto e = desktoptest::frame_extents(xid());
    EXPECT_EQ(value("plugin:window|inner_size"), (Json{{"width", x.width}, {"height", x.height}}));
    EXPECT_EQ(std::pair(x.width, x.height), std::pair(500L * s, 400L * s));
    EXPECT_EQ(value("plugin:window|outer_position"), (Json{{"x", x.x - e[0]}, {"y", x.y - e[2]}}));
    EXPECT_EQ(value("plugin:window|outer_size"),
              (Json{{"width", x.width + e[0] + e[1]}, {"height", x.height + e[2] + e[3]}}));
    EXPECT_GT(e[2], 0) << "openbox draws a title bar";
    EXPECT_EQ(value("plugin:window|outer_position"), (Json{{"x", 40 * s}, {"y", 30 * s}}))
        << "where the window description put it";
    EXPECT_EQ(value("plugin:webview|webview_position"), (Json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(value("plugin:webview|webview_size"), (Json{{"width", 500 * s}, {"height", 400 * s}}));

    // The screen of the X server, as GDK sees it.
    const Json monitors = value("plugin:window|available_monitors");
    ASSERT_EQ(monitors.size(), 1u) << monitors;
    EXPECT_EQ(monitors[0]["position"], (Json{{"x", 0}, {"y", 0}}));
    EXPECT_EQ(monitors[0]["size"], (Json{{"width", 1280}, {"height", 1024}}));
    EXPECT_EQ(monitors[0]["scaleFactor"], Json(static_cast<double>(s)));
    EXPECT_TRUE(monitors[0]["name"].is_string() && !monitors[0]["name"].get<std::string>().empty());
    EXPECT_EQ(value("plugin:window|current_monitor"), monitors[0]);
    EXPECT_EQ(value("plugin:window|primary_monitor"), monitors[0]);
    EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", 1279}, {"y", 1023}}), monitors[0]);
    EXPECT_EQ(value("plugin:window|monitor_from_point", {{"x", 1280}, {"y", 0}}), Json(nullptr));

    EXPECT_EQ(value("plugin:window|title"), Json("Plain window"));
    EXPECT_EQ(value("plugin:window|is_decorated"), Json(true));
    EXPECT_EQ(value("plugin:window|is_resizable"), Json(true));
    EXPECT_EQ(value("plugin:window|is_closable"), Json(true));
    EXPECT_EQ(value("plugin:window|is_enabled"), Json(true));
    EXPECT_EQ(value("plugin:window|is_fullscreen"), Json(false));
    EXPECT_EQ(value("plugin:window|is_always_on_top"), Json(false));
    EXPECT_EQ(value("plugin:window|theme"), Json("light"));
    app->post([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr); });
    EXPECT_TRUE(eventually([&] { return value("plugin:window|theme") == Json("dark"); }));
    app->post([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr); });
    EXPECT_TRUE(eventually([&] { return value("plugin:window|theme") == Json("light"); }))
        << "and back, for the tests after";
    EXPECT_EQ(value("plugin:window|set_focus"), Json(nullptr));
    EXPECT_TRUE(eventually([&] { return value("plugin:window|is_focused") == Json(true); }));

    desktoptest::warp_pointer(321, 123);  // odd: between two of GTK's pixels at scale 2
    EXPECT_EQ(value("plugin:window|cursor_position"), (Json{{"x", 321}, {"y", 123}}));

    // Maximise and back: the window manager's state, then the queries.
    EXPECT_EQ(value("plugin:window|toggle_maximize"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return has_state("_NET_WM_STATE_MAXIMIZED_VERT"); }));
    EXPECT_TRUE(eventually([&] { return value("plugin:window|is_maximized") == Json(true); }));
    EXPECT_TRUE(eventually([&] {
      auto now = xwininfo(xid());
      return now && now->width > 1000 &&
             value("plugin:window|inner_size") == Json{{"width", now->width}, {"height", now->height}};
    })) << "the maximised size, as the X server has it";
    EXPECT_EQ(value("plugin:window|internal_toggle_maximize"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return !has_state("_NET_WM_STATE_MAXIMIZED_VERT"); }));
    EXPECT_TRUE(eventually([&] { return value("plugin:window|is_maximized") == Json(false); }));
    EXPECT_TRUE(eventually([&] {
      return value("plugin:window|inner_size") == Json{{"width", 500 * s}, {"height", 400 * s}};
    }));

    // Minimise and back.
    EXPECT_EQ(value("plugin:window|minimize"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return has_state("_NET_WM_STATE_HIDDEN"); })) << "openbox iconified it";
    EXPECT_TRUE(eventually([&] { return value("plugin:window|is_minimized") == Json(true); }));
    EXPECT_EQ(value("plugin:window|unminimize"), Json(nullptr));
    ASSERT_TRUE(eventually([&] { return !has_state("_NET_WM_STATE_HIDDEN"); }));
    EXPECT_TRUE(eventually([&] { return value("plugin:window|is_minimized") == Json(false); }));

    // Centre: the frame goes to the middle of the work area (the whole screen: openbox has no panel here).
    ASSERT_TRUE(eventually([&] { return xwininfo(xid()) && xwininfo(xid())->x < 200; })) << "it starts near the corner";
    const Json outer = value("plugin:window|outer_size");
    EXPECT_EQ(value("plugin:window|center"), Json(nullptr));
    const long want_x = (1280 - outer["width"].get<long>()) / 2, want_y = (1024 - outer["height"].get<long>()) / 2;
    EXPECT_TRUE(eventually([&] {
      auto p = value("plugin:window|outer_position");
      return std::abs(p["x"].get<long>() - want_x) <= 1 && std::abs(p["y"].get<long>() - want_y) <= 1;
    })) << value("plugin:window|outer_position")
        << " wanted " << want_x << "," << want_y;
    auto moved = xwininfo(xid());
    ASSERT_TRUE(moved);
    EXPECT_EQ(value("plugin:window|inner_position"), (Json{{"x", moved->x}, {"y", moved->y}})) << "xwininfo agrees";

    // The developer tools of a window that has them open and close.
    EXPECT_EQ(value("plugin:webview|internal_toggle_devtools"), Json(nullptr));
    EXPECT_EQ(value("plugin:webview|internal_toggle_devtools"), Json(nullptr));

    // The frameless window: the X window holds the client-side decorations, the webview sits inside.
    ASSERT_TRUE(eventually([&] { return xwininfo(xid("frameless")).has_value(); }));
    auto f = *xwininfo(xid("frameless"));
    EXPECT_EQ(value("plugin:window|inner_size", {{"label", "frameless"}}),
              (Json{{"width", f.width}, {"height", f.height}}));
    EXPECT_EQ(value("plugin:window|inner_position", {{"label", "frameless"}}), (Json{{"x", f.x}, {"y", f.y}}));
    EXPECT_EQ(value("plugin:window|is_decorated", {{"label", "frameless"}}), Json(false));
    const Json view = value("plugin:webview|webview_size", {{"label", "frameless"}});
    EXPECT_EQ(view, (Json{{"width", 500 * s}, {"height", 400 * s}}));
    const Json at = value("plugin:webview|webview_position", {{"label", "frameless"}});
    EXPECT_EQ(at["x"].get<long>() * 2 + 500 * s, f.width) << "the webview sits in the middle of the decorations " << at;
    EXPECT_EQ(value("plugin:webview|internal_toggle_devtools", {{"label", "frameless"}}), Json(nullptr));
    EXPECT_EQ(value("plugin:webview|internal_toggle_devtools", {{"label", "frameless"}}), Json(nullptr));

    EXPECT_EQ(call("plugin:window|activity_name").value,
              Json("Command plugin:window|activity_name is only available on Android"));
  });
}

INSTANTIATE_TEST_SUITE_P(Gdk, WindowFacilityOnDesktop, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& p) { return "scale" + std::to_string(p.param); });

}  // namespace
