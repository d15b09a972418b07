// The window, webview, app and path facilities on the headless backend: what each query reports of the
// recorded window and desktop, what the operations change, and how bad arguments are answered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>

#include "harness.hpp"
#include "shell/facilities/app.hpp"
#include "shell/facilities/event.hpp"
#include "shell/facilities/path.hpp"
#include "support/shell/call_admission.hpp"

namespace {

using namespace shell;
using shelltest::call;

// Two monitors side by side: "left" at the origin, whose work area leaves out a 32-pixel strip at
// the top, and "right" starting at x 1920, 2560 x 1440, with a work area 1400 high and scale 2.
// The cursor at (2000, 700) lies on the right monitor, and dark_theme makes the theme query answer
// "dark".
headless::HeadlessDesktop two_monitors() {
  headless::HeadlessDesktop d;
  d.monitors.all = {MonitorInfo{"left", {0, 0}, {1920, 1080}, {0, 32}, {1920, 1048}, 1.0},
                    MonitorInfo{"right", {1920, 0}, {2560, 1440}, {1920, 0}, {2560, 1400}, 2.0}};
  // primary is an index into all, so 1 picks "right"; that is why primary_monitor answers kRight
  // even though "left" comes first in available_monitors.
  d.monitors.primary = 1;
  d.cursor = {2000, 700};
  d.dark_theme = true;
  return d;
}

// Starts the app with window 0 ("main") and window 1 ("quick-dump") changed from the two_windows
// defaults, on the two-monitor desktop, so each test's table runs against the same known state.
class FacilitiesTest : public shelltest::ReplyTableTest {
 protected:
  void SetUp() override {
    Context ctx = shelltest::two_windows();
    ctx.version = "7.8.0";
    ctx.admission = testsupport::FakeCallAdmission::local_origin();
    // main gets a title, a 1200 x 800 size at (100, 50) and no decorations. quick-dump becomes not
    // resizable, always on top and has devtools set. The queries and the centring arithmetic below
    // depend on these numbers.
    ctx.windows[0].title = "Vorna App";
    ctx.windows[0].width = 1200;
    ctx.windows[0].height = 800;
    ctx.windows[0].x = 100;
    ctx.windows[0].y = 50;
    ctx.windows[0].decorations = false;
    ctx.windows[1].resizable = false;
    ctx.windows[1].always_on_top = true;
    ctx.windows[1].devtools = true;
    // The desktop goes in through the hooks before start, so the loop begins with it. hooks()
    // makes its hooks over the backend that start will use.
    h.hooks().set_desktop(two_monitors());
    h.start(Builder(), std::move(ctx));
  }
};

// The JSON that each MonitorInfo of two_monitors must produce, field by field: name, position,
// size, a workArea with its own position and size, and scaleFactor.
const Json kLeft = Json::parse(R"({"name":"left","position":{"x":0,"y":0},"size":{"width":1920,"height":1080},
  "workArea":{"position":{"x":0,"y":32},"size":{"width":1920,"height":1048}},"scaleFactor":1.0})");
const Json kRight = Json::parse(R"({"name":"right","position":{"x":1920,"y":0},"size":{"width":2560,"height":1440},
  "workArea":{"position":{"x":1920,"y":0},"size":{"width":2560,"height":1400}},"scaleFactor":2.0})");

// A call without a label argument asks about the window it comes from ("main" by default). A
// "label" argument asks about another window, and call's third argument changes which window is
// calling.
TEST_F(FacilitiesTest, WindowQueriesReportTheWindowAndItsDesktop) {
  // quick-dump is made fullscreen through the hooks directly, so is_fullscreen must report the
  // backend's state, not something a window command recorded.
  h.hooks().set_window_state("quick-dump", [](headless::WindowState& w) { w.fullscreen = true; });
  // monitor_from_point takes fractional points and uses half-open rectangles: x 1920 is the right
  // monitor's first column, and (1919.5, 1079.9) is still inside left's 1920 x 1080. x -1 is on no
  // monitor and gives null. main at (100, 50) is on left, which makes it the current monitor.
  check({
      {call("plugin:window|title"), true, "Vorna App"},
      {call("plugin:window|inner_position"), true, Json::parse(R"({"x":100,"y":50})")},
      {call("plugin:window|outer_position"), true, Json::parse(R"({"x":100,"y":50})")},
      {call("plugin:window|inner_size"), true, Json::parse(R"({"width":1200,"height":800})")},
      {call("plugin:window|outer_size"), true, Json::parse(R"({"width":1200,"height":800})")},
      {call("plugin:window|scale_factor"), true, 1.0},
      {call("plugin:window|theme"), true, "dark"},
      {call("plugin:window|is_decorated"), true, false},
      {call("plugin:window|is_decorated", {{"label", "quick-dump"}}), true, true},
      {call("plugin:window|is_resizable", {{"label", "quick-dump"}}), true, false},
      {call("plugin:window|is_always_on_top", {{"label", "quick-dump"}}), true, true},
      {call("plugin:window|is_always_on_top"), true, false},
      {call("plugin:window|is_fullscreen", {{"label", "quick-dump"}}), true, true},
      {call("plugin:window|is_focused"), true, true},
      {call("plugin:window|is_focused", {}, "quick-dump"), true, false},
      {call("plugin:window|is_maximized"), true, false},
      {call("plugin:window|is_maximizable"), true, true},
      {call("plugin:window|is_minimizable"), true, true},
      {call("plugin:window|is_closable"), true, true},
      {call("plugin:window|is_enabled"), true, true},
      {call("plugin:window|available_monitors"), true, Json::array({kLeft, kRight})},
      {call("plugin:window|primary_monitor"), true, kRight},
      {call("plugin:window|current_monitor"), true, kLeft},
      {call("plugin:window|monitor_from_point", {{"x", 1920}, {"y", 10}}), true, kRight},
      {call("plugin:window|monitor_from_point", {{"x", 1919.5}, {"y", 1079.9}}), true, kLeft},
      {call("plugin:window|monitor_from_point", {{"x", -1}, {"y", 10}}), true, nullptr},
      {call("plugin:window|cursor_position"), true, Json::parse(R"({"x":2000,"y":700})")},
      {call("plugin:window|get_all_windows"), true, Json::array({"main", "quick-dump"})},
  });
  // A window on no monitor has no current one.
  h.hooks().set_window_state("main", [](headless::WindowState& w) { w.position = {-5000, -5000}; });
  // Moved to (-5000, -5000), main is on neither monitor, and current_monitor answers null instead
  // of falling back to the primary.
  check({{call("plugin:window|current_monitor"), true, nullptr}});
}

// Centring uses the work area: x = (1920 - 1200) / 2 = 360 and y = 32 + (1048 - 800) / 2 = 32 +
// 124, so the title-bar strip is kept clear.
TEST_F(FacilitiesTest, CenterPutsTheWindowInTheMiddleOfItsMonitorsWorkArea) {
  check({{call("plugin:window|center"), true, nullptr}});
  // 1920 x 1048 from y 32, for a 1200 x 800 window
  EXPECT_EQ(h.backend->window("main")->position, (PhysicalPosition{360, 32 + 124}));
  // At (2000, 100) main is on the right monitor, so the result is x = 1920 + (2560 - 1200) / 2 =
  // 2600 and y = 0 + (1400 - 800) / 2 = 300.
  h.hooks().set_window_state("main", [](headless::WindowState& w) { w.position = {2000, 100}; });
  check({{call("plugin:window|center"), true, nullptr},
         {call("plugin:window|inner_position"), true, Json::parse(R"({"x":2600,"y":300})")}});
  // The backend records each window operation in ops, and the last one must be the centring just
  // done.
  EXPECT_EQ(h.backend->window("main")->ops.back(), "center");
  // fail makes the backend refuse the named window's operation. The refusal reaches the page as a
  // failed reply that carries the backend's message.
  h.hooks().fail("main:center", "the window manager said no");
  check({{call("plugin:window|center"), false, "the window manager said no"}});
}

// Two toggles bring main back to not maximised. For a window that is not resizable the toggle
// still replies ok with null but changes nothing.
TEST_F(FacilitiesTest, TitleBarDoubleClickMaximisesOnlyWindowsThatMayBe) {
  check({
      {call("plugin:window|internal_toggle_maximize"), true, nullptr},
      {call("plugin:window|is_maximized"), true, true},
      {call("plugin:window|internal_toggle_maximize"), true, nullptr},
      {call("plugin:window|is_maximized"), true, false},
      // quick-dump cannot be resized, so it stays as it is
      {call("plugin:window|internal_toggle_maximize", {}, "quick-dump"), true, nullptr},
      {call("plugin:window|is_maximized", {}, "quick-dump"), true, false},
  });
}

// Commands that exist only on another platform get a reply naming that platform, not an
// unknown-command error.
TEST_F(FacilitiesTest, CommandsOfOtherPlatformsSaySo) {
  check({
      {call("plugin:window|activity_name"), false, "Command plugin:window|activity_name is only available on Android"},
      {call("plugin:window|scene_identifier"), false,
       "Command plugin:window|scene_identifier is only available on iOS"},
  });
}

// Each window's webview shares its label. The webview sits at (0, 0) and is as large as main's
// 1200 x 800 inner size.
TEST_F(FacilitiesTest, WebviewQueriesAndDeveloperTools) {
  check({
      {call("plugin:webview|get_all_webviews"), true,
       Json::parse(R"([{"label":"main","windowLabel":"main"},{"label":"quick-dump","windowLabel":"quick-dump"}])")},
      {call("plugin:webview|webview_position"), true, Json::parse(R"({"x":0,"y":0})")},
      {call("plugin:webview|webview_size"), true, Json::parse(R"({"width":1200,"height":800})")},
      {call("plugin:webview|internal_toggle_devtools"), true, nullptr},
      {call("plugin:webview|internal_toggle_devtools"), true, nullptr},
      {call("plugin:webview|internal_toggle_devtools", {{"label", "quick-dump"}}), true, nullptr},
  });
  // One toggle by label from main opened quick-dump's devtools, so they were closed at start. The
  // next toggle comes from quick-dump with no label, so it acts on the calling window and closes
  // them again.
  EXPECT_TRUE(h.backend->window("quick-dump")->devtools_open);
  check({{call("plugin:webview|internal_toggle_devtools", {}, "quick-dump"), true, nullptr}});
  EXPECT_FALSE(h.backend->window("quick-dump")->devtools_open);
}

// bundle_type is null on this backend. Listeners are registered up to kMaxAppListeners, and each
// must get a new id.
TEST_F(FacilitiesTest, AppQueriesAndListenersBoundedInNumber) {
  check({
      {call("plugin:app|bundle_type"), true, nullptr},
      {call("plugin:app|supports_multiple_windows"), true, true},
  });
  std::vector<std::uint64_t> ids;
  for (std::size_t i = 0; i < facilities::kMaxAppListeners; ++i) {
    Reply r = run(call("plugin:app|register_listener", {{"event", "back-button"}}));
    ASSERT_TRUE(r.ok) << r.value;
    ids.push_back(r.value.get<std::uint64_t>());
  }
  // The set removes duplicates, so equal sizes mean no id was handed out twice.
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), ids.size());
  // Once the table is full, one more registration fails with a message naming the bound. Removing
  // one listener frees a place.
  check({
      {call("plugin:app|register_listener", {{"event", "back-button"}}), false,
       "too many application listeners: at most 1024"},
      {call("plugin:app|remove_listener", {{"event", "back-button"}, {"id", ids[0]}}), true, nullptr},
  });
  Reply again = run(call("plugin:app|register_listener", {{"event", "back-button"}}));
  ASSERT_TRUE(again.ok);
  // The id given after a removal is larger than the last one given, so the freed id is not handed
  // out again.
  EXPECT_GT(again.value.get<std::uint64_t>(), ids.back()) << "ids are not reused";
}

// Listening in a loop must not grow the shell for the rest of the run.
TEST_F(FacilitiesTest, PageEventListenersAreBoundedInNumberAndName) {
  // first keeps the first listener's id exactly as it was returned, so it can be passed back
  // unchanged as eventId.
  Json first;
  for (std::size_t i = 0; i < facilities::kMaxPageListeners; ++i) {
    Reply r = run(call("plugin:event|listen", {{"event", "tray-event"}}));
    ASSERT_TRUE(r.ok) << r.value;
    if (i == 0) first = r.value;
  }
  // With the table full, an over-long name is still reported as a length error, so arguments are
  // checked before the listener count.
  check({
      {call("plugin:event|listen", {{"event", "tray-event"}}), false, "too many event listeners: at most 4096"},
      {call("plugin:event|listen", {{"event", std::string(2000, 'a')}}), false,
       "invalid args `event` for command `listen`: longer than 1024 bytes"},
      {call("plugin:event|unlisten", {{"event", "tray-event"}, {"eventId", first}}), true, nullptr},
  });
  EXPECT_TRUE(run(call("plugin:event|listen", {{"event", "tray-event"}})).ok) << "room again after an unlisten";
}

TEST_F(FacilitiesTest, HostileArgumentsAreClearErrorsAndTheShellKeepsAnswering) {
  // huge is 1 MiB, far over every bound below. many_paths has 257 entries, one more than join
  // accepts.
  const std::string huge(1 << 20, 'x');
  Json many_paths = Json::array();
  for (int i = 0; i < 257; ++i) many_paths.push_back("a");
  Invoke bytes = call("plugin:window|inner_size");
  // Replacing the body with 1024 raw 0xff bytes makes the call a bytes payload. Reading the label
  // key from it then fails with its own message.
  bytes.body = std::vector<std::uint8_t>(1024, 0xff);
  // 1e300 is outside the symmetric range of plus or minus 2147483647 and fails the range check.
  // NaN and negative infinity fail a separate finiteness check.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  check({
      {call("plugin:window|title", {{"label", "nobody"}}), false, "window nobody not found"},
      {call("plugin:window|center", {{"label", huge}}), false,
       "invalid args `label` for command `center`: longer than 1024 bytes"},
      {call("plugin:window|inner_size", {{"label", Json::array({1})}}), false,
       "invalid args `label` for command `inner_size`: invalid type: expected a string"},
      {std::move(bytes), false,
       "invalid args `label` for command `inner_size`: command inner_size expected a value for key label but the IPC "
       "call used a bytes payload"},
      {call("plugin:window|monitor_from_point", {{"x", "10"}, {"y", 0}}), false,
       "invalid args `x` for command `monitor_from_point`: invalid type: expected a number"},
      {call("plugin:window|monitor_from_point", {{"x", 0}}), false,
       "invalid args `y` for command `monitor_from_point`: command monitor_from_point missing required key y"},
      {call("plugin:window|monitor_from_point", {{"x", 1e300}, {"y", 0}}), false,
       "invalid args `x` for command `monitor_from_point`: out of range: expected a number from -2147483647 to "
       "2147483647"},
      {call("plugin:window|monitor_from_point", {{"x", 0}, {"y", nan}}), false,
       "invalid args `y` for command `monitor_from_point`: expected a finite number"},
      {call("plugin:window|monitor_from_point", {{"x", 0}, {"y", -std::numeric_limits<double>::infinity()}}), false,
       "invalid args `y` for command `monitor_from_point`: expected a finite number"},
      {call("plugin:webview|webview_size", {{"label", "gone"}}), false, "window gone not found"},
      {call("plugin:app|register_listener", {{"event", huge}}), false,
       "invalid args `event` for command `register_listener`: longer than 1024 bytes"},
      {call("plugin:app|register_listener", {{"event", "no spaces"}}), false, "illegal event name: no spaces"},
      {call("plugin:app|remove_listener", {{"event", "x"}, {"id", -1}}), false,
       "invalid args `id` for command `remove_listener`: invalid type: expected an unsigned integer"},
      {call("plugin:path|normalize", {{"path", huge}}), false,
       "invalid args `path` for command `normalize`: longer than 4096 bytes"},
      {call("plugin:path|normalize", {{"path", std::string("a\0b", 3)}}), false,
       "invalid args `path` for command `normalize`: a path cannot hold a NUL byte"},
      {call("plugin:path|basename", {{"path", 5}}), false,
       "invalid args `path` for command `basename`: invalid type: expected a string"},
      {call("plugin:path|join", {{"paths", many_paths}}), false,
       "invalid args `paths` for command `join`: more than 256 paths"},
      {call("plugin:path|join", {{"paths", "a/b"}}), false,
       "invalid args `paths` for command `join`: invalid type: expected a list of strings"},
      {call("plugin:path|join", {{"paths", Json::array({"a", 1})}}), false,
       "invalid args `paths` for command `join`: invalid type: expected a list of strings"},
      {call("plugin:path|join", {{"paths", Json::array({std::string(4000, 'a'), std::string(4000, 'b')})}}), false,
       "the path that join makes is longer than 4096 bytes"},
      // the folder is judged before the path below it
      {call("plugin:path|resolve_directory", {{"directory", "secrets"}, {"path", "../x"}}), false,
       "invalid args `directory` for command `resolve_directory`: unknown folder \"secrets\", expected one of home, "
       "data, config, cache, runtime, desktop, documents, downloads, pictures, music, videos, templates, public, "
       "resource, appConfig, appData, appCache, appLog"},
      {call("plugin:path|resolve_directory", {{"directory", huge}}), false,
       "invalid args `directory` for command `resolve_directory`: longer than 64 bytes"},
      {call("plugin:path|resolve_directory", {}), false,
       "invalid args `directory` for command `resolve_directory`: command resolve_directory missing required key "
       "directory"},
      // still answering
      {call("plugin:window|title"), true, "Vorna App"},
  });
}

// The expected base is worked out the way the facility does it: XDG_CONFIG_HOME if it is absolute,
// otherwise HOME plus /.config, both normalised, with the context's identifier appended for
// appConfig.
TEST_F(FacilitiesTest, PathCommandsThroughTheFacility) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // The expected paths are built from HOME, so the test stops here unless HOME is absolute.
  ASSERT_TRUE(home && *home == '/');
  const std::string base = config && *config == '/' ? facilities::normalize_path(config)
                                                    : facilities::normalize_path(std::string(home) + "/.config");
  // A relative path is normalised below the folder, so "notes/../today.txt" becomes today.txt and
  // "notes/.." is the folder itself. join normalises as well: /a/b/../c gives /a/c. extname gives
  // only the last extension, without its dot.
  check({
      {call("plugin:path|resolve_directory", {{"directory", "appConfig"}}), true, base + "/com.vorna.test"},
      {call("plugin:path|resolve_directory", {{"directory", "appConfig"}, {"path", "notes/../today.txt"}}), true,
       base + "/com.vorna.test/today.txt"},
      // Below the base, as the name says: a leading "/" is joined below it, a ".." that climbs out is refused.
      {call("plugin:path|resolve_directory", {{"directory", "appConfig"}, {"path", "/notes/./a/.."}}), true,
       base + "/com.vorna.test/notes"},
      {call("plugin:path|resolve_directory", {{"directory", "appConfig"}, {"path", "notes/.."}}), true,
       base + "/com.vorna.test"},
      {call("plugin:path|resolve_directory", {{"directory", "appConfig"}, {"path", "../com.vorna.other/keys"}}), false,
       "invalid args `path` for command `resolve_directory`: \"../com.vorna.other/keys\" climbs out of the appConfig "
       "folder"},
      {call("plugin:path|resolve_directory", {{"directory", "home"}, {"path", "notes/../../../etc"}}), false,
       "invalid args `path` for command `resolve_directory`: \"notes/../../../etc\" climbs out of the home folder"},
      {call("plugin:path|join", {{"paths", Json::array({"/a/", "b", "../c"})}}), true, "/a/c"},
      {call("plugin:path|resolve", {{"paths", Json::array({"/x", "y"})}}), true, "/x/y"},
      {call("plugin:path|normalize", {{"path", "a//./b/.."}}), true, "a"},
      {call("plugin:path|dirname", {{"path", "/a/b.txt"}}), true, "/a"},
      {call("plugin:path|basename", {{"path", "/a/b.txt"}, {"ext", ".txt"}}), true, "b"},
      {call("plugin:path|extname", {{"path", "/a/b.tar.gz"}}), true, "gz"},
      {call("plugin:path|is_absolute", {{"path", "a/b"}}), true, false},
  });
}

// dirname keeps the path's own spelling ("/a//b", "./a/.") while normalize collapses it. The empty
// path normalises to ".". "/.." cannot climb above the root and becomes "/". "a/../.." keeps one
// "..". A leading dot or a trailing dot gives no extension.
TEST(PathArithmetic, PosixPathsByTable) {
  using namespace facilities;
  struct Case {
    std::string path, normalized, dirname, basename, extname;
    bool absolute;
  } cases[] = {
      {"", ".", ".", "", "", false},
      {"/", "/", "/", "", "", true},
      {"//", "/", "/", "", "", true},
      {"a", "a", ".", "a", "", false},
      {"a/", "a", ".", "a", "", false},
      {"/a/b/", "/a/b", "/a", "b", "", true},
      {"/a//b///c.txt", "/a/b/c.txt", "/a//b", "c.txt", "txt", true},
      {"./a/./b", "a/b", "./a/.", "b", "", false},
      {"../../a", "../../a", "../..", "a", "", false},
      {"/../a", "/a", "/..", "a", "", true},
      {"a/../..", "..", "a/..", "..", "", false},
      {".hidden", ".hidden", ".", ".hidden", "", false},
      {"dir/.hidden.txt", "dir/.hidden.txt", "dir", ".hidden.txt", "txt", false},
      {"file.", "file.", ".", "file.", "", false},
      {"/x/y.tar.gz", "/x/y.tar.gz", "/x", "y.tar.gz", "gz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(normalize_path(c.path), c.normalized);
    EXPECT_EQ(dirname_of(c.path), c.dirname);
    EXPECT_EQ(basename_of(c.path), c.basename);
    EXPECT_EQ(extname_of(c.path), c.extname);
    EXPECT_EQ(is_absolute_path(c.path), c.absolute);
  }
  // The suffix is removed only when it matches and something is left. A whole-name match keeps
  // ".txt", and "md" is not a suffix of "a.txt".
  EXPECT_EQ(basename_of("a.txt", ".txt"), "a");
  EXPECT_EQ(basename_of(".txt", ".txt"), ".txt") << "nothing would be left";
  EXPECT_EQ(basename_of("a.txt", "md"), "a.txt");
  // join of nothing gives ".". Empty parts are skipped, and a later absolute part is put below the
  // earlier ones instead of starting over.
  EXPECT_EQ(join_paths({}), ".");
  EXPECT_EQ(join_paths({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(join_paths({"a", "/b"}), "a/b");
  // resolve starts relative paths from the given working directory. A later absolute part starts
  // over, so "/second" replaces "/first", and an empty list gives the working directory itself.
  EXPECT_EQ(resolve_paths({"a", "../b"}, "/work/dir"), "/work/dir/b");
  EXPECT_EQ(resolve_paths({"/first", "/second", "c"}, "/cwd"), "/second/c");
  EXPECT_EQ(resolve_paths({}, "/cwd"), "/cwd");
}

// PathSources is injected: env, read_file (which logs every path it is asked for), a
// password-database home, the working directory and the resource folder. The trailing slashes of
// HOME and resource_dir are dropped, and a relative XDG_DATA_HOME is ignored in favour of
// HOME/.local/share.
TEST(PathArithmetic, BaseFoldersFromTheXdgSettings) {
  using namespace facilities;
  std::map<std::string, std::string> env = {{"HOME", "/home/ann/"},
                                            {"XDG_DATA_HOME", "relative/ignored"},
                                            {"XDG_CACHE_HOME", "/var/cache/ann"},
                                            {"XDG_RUNTIME_DIR", "/run/user/1000"}};
  // The user-dirs text holds the cases: a comment line is skipped, leading blanks are allowed,
  // $HOMEsick is not taken as $HOME and leaves music unset, an unquoted value leaves pictures
  // unset, and of two XDG_VIDEOS_DIR lines the later one wins.
  std::string user_dirs =
      "# written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "  XDG_DOWNLOAD_DIR=\"/data/downloads\"\n"
      "XDG_MUSIC_DIR=\"$HOMEsick/music\"\n"
      "XDG_PICTURES_DIR=unquoted\n"
      "XDG_VIDEOS_DIR=\"$HOME/Videos\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
  std::vector<std::string> files_read;
  // Each lambda captures env by reference, so clearing env further down changes what
  // base_directory sees.
  PathSources s;
  s.env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  s.read_file = [&](const std::string& path) -> std::optional<std::string> {
    files_read.push_back(path);
    return path == "/home/ann/.config/user-dirs.dirs" ? std::optional(user_dirs) : std::nullopt;
  };
  s.home_of_user = [] { return std::string("/from/passwd"); };
  s.working_dir = [] { return std::string("/cwd"); };
  s.resource_dir = "/opt/vorna/";
  struct Case {
    std::string name;
    std::string expect;  // "!" + the error's start for an error
  } cases[] = {
      {"home", "/home/ann"},
      {"data", "/home/ann/.local/share"},
      {"config", "/home/ann/.config"},
      {"cache", "/var/cache/ann"},
      {"runtime", "/run/user/1000"},
      {"resource", "/opt/vorna"},
      {"appConfig", "/home/ann/.config/com.vorna.app"},
      {"appData", "/home/ann/.local/share/com.vorna.app"},
      {"appCache", "/var/cache/ann/com.vorna.app"},
      {"appLog", "/home/ann/.local/share/com.vorna.app/logs"},
      {"desktop", "/home/ann/Schreibtisch"},
      {"downloads", "/data/downloads"},
      {"videos", "/home/ann/Filme"},
      {"music", "!the music folder is not set: no XDG_MUSIC_DIR in user-dirs.dirs"},
      {"pictures", "!the pictures folder is not set"},
      {"documents", "!the documents folder is not set"},
      {"Home", "!invalid args `directory` for command `resolve_directory`: unknown folder \"Home\""},
  };
  // "Home" fails as unknown, so folder names are matched by exact case. appLog is appData with
  // /logs added.
  for (const auto& c : cases) {
    auto got = base_directory(c.name, "com.vorna.app", s);
    if (c.expect.starts_with("!")) {
      ASSERT_FALSE(got) << c.name << " gave " << *got;
      EXPECT_TRUE(got.error().starts_with(c.expect.substr(1))) << got.error();
    } else {
      EXPECT_EQ(got, Result<std::string>(c.expect)) << c.name;
    }
  }
  // Identifiers that could escape or split a folder name are refused: dot names, the empty string,
  // slashes and a NUL byte. The NUL byte is kept by the three-argument string constructor.
  const std::vector<std::string> not_folder_names = {"..", ".", "", "../escape", "a/b", std::string("a\0b", 3)};
  for (const auto& identifier : not_folder_names) EXPECT_FALSE(base_directory("appData", identifier, s)) << identifier;
  // Every file read went to user-dirs.dirs under the config folder.
  for (const auto& f : files_read) EXPECT_EQ(f, "/home/ann/.config/user-dirs.dirs") << "nothing else is opened";

  // Without HOME the password database says; without the runtime variable there is no runtime folder, and
  // without user-dirs.dirs the desktop is the home's Desktop.
  env = {};
  EXPECT_EQ(base_directory("home", "x", s), Result<std::string>("/from/passwd"));
  EXPECT_EQ(base_directory("desktop", "x", s), Result<std::string>("/from/passwd/Desktop"));
  EXPECT_EQ(base_directory("runtime", "x", s).error(),
            "the runtime folder is unknown: XDG_RUNTIME_DIR is not set to an absolute path");
  // Eighteen matches the folder names listed in the unknown-folder message above.
  EXPECT_EQ(base_directory_names().size(), 18u);
}

// user-dirs.dirs in the program's own sources: a FIFO (or a device) put in its place must not hold the main
// loop until a writer comes, and a long file is read as far as the bound.
TEST(PathArithmetic, TheUserDirsFileIsReadWithoutWaitingAndOnlyWhenRegular) {
  testsupport::TempDir dir;
  // These are the process's real sources, so read_file here opens actual files.
  const auto sources = facilities::process_path_sources();
  const std::string fifo = (dir / "fifo").string(), long_file = (dir / "long").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read runs on another thread, so a read that blocks on the FIFO shows up as a timeout and
  // does not hang the test.
  auto read = std::async(std::launch::async, [&] { return sources.read_file(fifo); });
  // On timeout, a writer opened without waiting (a reader already holds the FIFO) and closed at
  // once gives the blocked read end-of-file, so the async task can finish before FAIL returns.
  if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // let the reader go
    FAIL() << "reading a FIFO waited for a writer";
  }
  // A FIFO is not a regular file and yields nothing. /dev/zero, a device that never ends, also
  // yields nothing.
  EXPECT_EQ(read.get(), std::nullopt);
  EXPECT_EQ(sources.read_file("/dev/zero"), std::nullopt);
  // A real line followed by kMaxUserDirsBytes filler bytes makes the file longer than the bound.
  // The read returns exactly the bound's worth, taken from the start, so the entry at the top
  // survives.
  std::ofstream(long_file) << "XDG_MUSIC_DIR=\"$HOME/Music\"\n" << std::string(facilities::kMaxUserDirsBytes, '#');
  auto text = sources.read_file(long_file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), facilities::kMaxUserDirsBytes);
  EXPECT_TRUE(text->starts_with("XDG_MUSIC_DIR="));
}

}  // namespace
