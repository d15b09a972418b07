// Tray, run events, second start and the setup hook, against the headless backend.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lan_storage/state.hpp"
#include "lib/run_events.hpp"
#include "lib/setup.hpp"
#include "lib/tray.hpp"
#include "platform/process_runner.hpp"
#include "platform/url_scheme.hpp"
#include "shell/harness.hpp"
#include "support/platform/fake_process_runner.hpp"
#include "support/quiet_discovery.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib;
using shell::Json;
using shell::headless::RecordedEvent;

shell::Context app_context() {
  shell::Context c = shelltest::two_windows();
  c.default_window_icon = shell::Image{std::vector<std::uint8_t>(32 * 32 * 4, 200), 32, 32};
  c.plugins = shell::OrderedJson{{"deep-link", {{"desktop", {{"schemes", {"vorna"}}}}}}};
  return c;
}

struct Recorded {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<std::string> schemes;
};

class Core {
 public:
  void start(std::vector<std::string> args = {"/usr/bin/vorna"}, bool fail_tray = false) {
    // The recorder, not the fixture: a registration job may run after the test's end, and must land in this
    // test's recorder rather than in the next one's fixture at the same address.
    options_.sleep = [rec = rec_](std::chrono::nanoseconds d) {
      std::lock_guard lock(rec->mu);
      rec->sleeps.push_back(d);
    };
    if (!options_.register_schemes)
      options_.register_schemes = [rec = rec_](const shell::App&, const std::vector<std::string>& s) {
        std::lock_guard lock(rec->mu);
        rec->schemes.insert(rec->schemes.end(), s.begin(), s.end());
      };
    if (fail_tray) h_.hooks().fail("tray:create", "no tray here");
    shell::Builder b;
    b.args(std::move(args));
    b.facility(shell::Facility{"deep-link", {}, {}});
    b.invoke_handler([](const shell::Invoke& call, const shell::Resolver& resolver, const shell::App&) {
      if (call.name != "ping") return false;
      resolver.resolve("pong");  // on the main loop
      return true;
    });
    b.manage<lan_storage::LanLockerState>(lan_storage::LanLockerOptions{.discovery = testsupport::quiet_discovery()});
    b.setup([this](shell::App& app) {
      setup_result_ = setup_hook(app, options_);
      return shell::Result<>{};  // the real hook's error would be fatal; the test looks at it instead
    });
    h_.start(std::move(b), app_context(), on_run_event);
    h_.sync();
  }
  std::vector<RecordedEvent> events_settled(std::size_t n) {
    testsupport::wait_until([&] { return h_.backend->events("main").size() >= n; });
    h_.sync();
    return h_.backend->events("main");
  }
  std::vector<std::string> main_ops() { return h_.backend->window("main")->ops; }

  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
  SetupOptions options_;
  shell::Result<> setup_result_;
  shelltest::Harness h_;  // declared last: its loop stops before the recorders above go
};

class CoreTest : public testing::Test, public Core {};

TEST_F(CoreTest, SetupBuildsTrayRegistersSchemeAndSendsNothingWithoutArgs) {
  start();
  ASSERT_TRUE(setup_result_);
  auto tray = h_.backend->tray("main");
  ASSERT_TRUE(tray);
  std::vector<std::string> menu;
  for (const auto& i : tray->spec.menu) menu.push_back(i.id + "=" + i.text);
  EXPECT_EQ(menu, (std::vector<std::string>{"show=Show Vorna", "toggle_timer=Start / Pause Timer",
                                            "skip_timer=Skip Session", "quit=Quit"}));
  EXPECT_TRUE(tray->spec.icon);
  EXPECT_FALSE(tray->tooltip);
  // On the blocking pool: the main loop does not wait for it.
  ASSERT_TRUE(testsupport::wait_until([&] {
    std::lock_guard lock(rec_->mu);
    return !rec_->schemes.empty();
  }));
  std::lock_guard lock(rec_->mu);
  EXPECT_EQ(rec_->schemes, std::vector<std::string>{"vorna"});
  EXPECT_TRUE(h_.backend->events("main").empty());
}

// The scheme's registration through a desktop tool (xdg-mime) that does not come back until released. It
// outlives the test's frame if need be: the registration job holds it.
struct BlockedRegistration {
  testsupport::TempDir dir;
  testsupport::FakeProcessRunner runner;
  std::mutex mu;
  std::condition_variable changed;
  bool tool_running = false;
  bool released = false;
  std::optional<std::expected<void, std::string>> result;

  BlockedRegistration() {
    runner.set_rule([this](const platform::ProcessSpec&) {
      std::unique_lock lock(mu);
      tool_running = true;
      changed.notify_all();
      // Bounded, so that a registration run on the main loop fails the test instead of hanging it.
      const bool let_go = changed.wait_for(lock, std::chrono::seconds(5), [&] { return released; });
      tool_running = false;
      return testsupport::FakeProcessRunner::exited(let_go ? 0 : 1);
    });
  }
  void run(const std::vector<std::string>& schemes) {
    platform::SchemeRegistration where;
    where.applications_dir = dir / "apps";
    where.desktop_file_name = "com.vorna.test.desktop";
    where.executable = "/usr/bin/vorna";
    where.mime_lookup = platform::MimeAppsLookup{dir / "config", {dir / "etc"}, dir / "data", {dir / "share"}, {}};
    where.schemes = schemes;
    auto r = platform::register_desktop_entry(runner, where);
    std::lock_guard lock(mu);
    result = std::move(r);
    changed.notify_all();
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
};

// xdg-mime is a shell script that can take its time: the setup hook returns and the main loop answers calls
// while it runs, and the registration still ends once the tool does.
TEST_F(CoreTest, ASlowRegistrationToolHoldsBackNeitherSetupNorTheMainLoop) {
  auto blocked = std::make_shared<BlockedRegistration>();
  options_.register_schemes = [blocked](const shell::App&, const std::vector<std::string>& schemes) {
    blocked->run(schemes);
  };
  start();
  ASSERT_TRUE(setup_result_);
  ASSERT_TRUE(blocked->wait([&] { return blocked->tool_running || blocked->result; }));
  {
    std::lock_guard lock(blocked->mu);
    ASSERT_TRUE(blocked->tool_running) << "the setup hook waited for the registration's tool";
  }
  const shell::Reply reply = h_.invoke(shelltest::call_from_main("ping"));
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, Json("pong"));
  {
    std::lock_guard lock(blocked->mu);
    EXPECT_TRUE(blocked->tool_running && !blocked->result) << "the call waited for the registration";
    blocked->released = true;
    blocked->changed.notify_all();
  }
  ASSERT_TRUE(blocked->wait([&] { return blocked->result.has_value(); }));
  std::lock_guard lock(blocked->mu);
  EXPECT_TRUE(*blocked->result) << blocked->result->error();
  const auto calls = blocked->runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"default", "com.vorna.test.desktop", "x-scheme-handler/vorna"}));
}

TEST_F(CoreTest, SetupReturnsTheTrayError) {
  start({"vorna"}, /*fail_tray=*/true);
  ASSERT_FALSE(setup_result_);
  EXPECT_EQ(setup_result_.error(), "no tray here");
}

TEST_F(CoreTest, FirstStartArgumentsBecomeDelayedEvents) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> payloads;  // of jump-list-action or deep-link-url
    std::chrono::nanoseconds delay;
  } cases[] = {
      {{"vorna", "play", "--jump"}, {"vorna://play"}, kJumpEventDelay},
      {{"vorna", "--jump", "pause", "play", "vorna://x"}, {"vorna://play"}, kJumpEventDelay},
      {{"vorna", "--jump", "pause"}, {"vorna://pause"}, kJumpEventDelay},
      {{"vorna", "\"vorna://open\""}, {"vorna://open"}, kUrlEventDelay},
      {{"vorna", "vorna://", "VORNA://x", "vorna://has--jump"}, {"vorna://"}, kUrlEventDelay},
  };
  for (auto& c : cases) {
    Core core;
    core.start(c.args);
    auto events = core.events_settled(c.payloads.size());
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(e.payload.get<std::string>());
    EXPECT_EQ(got, c.payloads) << c.args[1];
    std::lock_guard lock(core.rec_->mu);
    ASSERT_EQ(core.rec_->sleeps.size(), c.payloads.size());
    EXPECT_EQ(core.rec_->sleeps[0], c.delay);
  }
}

TEST_F(CoreTest, TrayIconClicksToggleMain) {
  start();
  using K = shell::TrayIconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  struct Case {
    bool visible, minimized;
    shell::TrayIconEvent event;
    std::vector<std::string> ops;
  } cases[] = {
      {true, false, {K::Click, "main", B::Left, S::Up}, {"hide"}},
      {false, false, {K::Click, "main", B::Left, S::Up}, {"show", "unminimize", "set_focus"}},
      {true, true, {K::Click, "main", B::Left, S::Up}, {"show", "unminimize", "set_focus"}},
      {true, false, {K::Click, "main", B::Left, S::Down}, {}},
      {true, false, {K::Click, "main", B::Right, S::Up}, {}},
      {true, false, {K::Click, "main", B::Middle, S::Up}, {}},
      {true, false, {K::DoubleClick, "main", B::Left, S::Up}, {}},
      {true, false, {K::Enter, "main", B::Left, S::Up}, {}},
      {true, false, {K::Move, "main", B::Left, S::Up}, {}},
      {true, false, {K::Leave, "main", B::Left, S::Up}, {}},
  };
  for (const auto& c : cases) {
    h_.hooks().set_window_state("main", [&](shell::headless::WindowState& w) {
      w.visible = c.visible;
      w.minimized = c.minimized;
      w.ops.clear();
    });
    h_.backend->tray_icon_event(c.event);
    h_.sync();
    EXPECT_EQ(main_ops(), c.ops) << "visible=" << c.visible << " minimized=" << c.minimized;
  }
  // A failing query counts as "not visible", and every later step is still tried.
  h_.hooks().set_window_state("main", [](auto& w) { w.ops.clear(); });
  h_.hooks().fail("main:is_visible", "query failed");
  h_.hooks().fail("main:show", "show failed");
  h_.backend->tray_icon_event({K::Click, "main", B::Left, S::Up});
  h_.sync();
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"unminimize", "set_focus"}));
}

TEST_F(CoreTest, MenuItemsAndQuit) {
  start();
  h_.hooks().set_window_state("main", [](auto& w) {
    w.visible = false;
    w.ops.clear();
  });
  h_.backend->menu_event("main", "toggle_timer");
  h_.backend->menu_event("main", "skip_timer");
  h_.backend->menu_event("main", "nothing");
  h_.sync();
  EXPECT_TRUE(main_ops().empty());
  auto events = h_.backend->events("main");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "tray-event");
  EXPECT_EQ(events[0].payload, Json("toggle_timer"));
  EXPECT_EQ(events[1].payload, Json("skip_timer"));
  h_.backend->menu_event("main", "show");
  h_.sync();
  EXPECT_EQ(main_ops(), (std::vector<std::string>{"show", "unminimize", "set_focus"}));
  h_.backend->menu_event("main", "quit");
  EXPECT_EQ(h_.join(), 0);
}

TEST_F(CoreTest, ClosingEitherWindowOnlyHidesIt) {
  start();
  h_.backend->request_close("quick-dump");
  h_.backend->request_close("main");
  h_.sync();
  for (const char* label : {"main", "quick-dump"}) {
    auto w = h_.backend->window(label);
    EXPECT_FALSE(w->visible) << label;
    EXPECT_FALSE(w->destroyed) << label;
    EXPECT_TRUE(h_.app->get_window(label)) << label;
  }
  ASSERT_TRUE(h_.app->get_window("quick-dump")->show());  // the same page comes back
  EXPECT_TRUE(h_.backend->window("quick-dump")->visible);
}

std::string capture_stdout(const std::function<void()>& f) {
  char path[] = "/tmp/vorna-stdout-XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  f();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::string out = testsupport::read_file(path);
  unlink(path);
  return out;
}

TEST_F(CoreTest, SecondStartForwardsArgumentsAtOnce) {
  start();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> events;
    bool main_forward;
  } cases[] = {
      {{"vorna", "--jump", "pause"}, {{"jump-list-action", "vorna://pause"}}, false},
      {{"vorna", "'vorna://a'", "vorna://b--jump"},
       {{"deep-link-url", "vorna://a"}, {"deep-link-url", "vorna://b--jump"}},
       true},
      {{"vorna"}, {}, true},
  };
  for (const auto& c : cases) {
    h_.hooks().set_window_state("main", [](auto& w) {
      w.visible = false;
      w.minimized = true;
      w.ops.clear();
      w.events.clear();
    });
    std::string printed;
    h_.on_main([&] { printed = capture_stdout([&] { on_second_instance(*h_.app, c.args, "/home/me"); }); });
    EXPECT_TRUE(printed.starts_with("A new app instance was started, forwarding args: [\"vorna\""));
    EXPECT_TRUE(printed.ends_with("] (cwd: /home/me)\n")) << printed;
    h_.sync();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : h_.backend->events("main")) got.emplace_back(e.name, e.payload.get<std::string>());
    EXPECT_EQ(got, c.events);
    const std::vector<std::string> forward{"show", "unminimize", "set_focus"};
    EXPECT_EQ(main_ops(), c.main_forward ? forward : std::vector<std::string>{});
  }
}

}  // namespace
