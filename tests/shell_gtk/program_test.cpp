// The program's own parts (configuration, embedded front end, dispatcher, setup hook, tray, run events) on the
// desktop backend under Xvfb, driven through the pages as a user would and through the tray as a panel would.
// It also writes the screenshot of both windows (scripts/screenshot).
#include <dirent.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "desktop.hpp"
#include "lan_storage/server/server.hpp"
#include "lan_storage/state.hpp"
#include "lib/run_events.hpp"
#include "lib/setup.hpp"
#include "oauth/listener.hpp"
#include "program_parts.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "support/child_process.hpp"
#include "support/gnome_session.hpp"
#include "support/quiet_discovery.hpp"
#include "support/raw_http.hpp"
#include "support/single_instance_name.hpp"
#include "watcher.hpp"

namespace {

using desktoptest::console;
using desktoptest::Desktop;
using desktoptest::DesktopTest;
using desktoptest::eventually;
using shell::Json;
using testing::HasSubstr;
using namespace std::chrono_literals;

// Counts the policy's refusals from the first moment of every page (a page script cannot do that itself).
constexpr const char* kViolationCounter = R"(
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));)";

// The main page's modules have run and its first call to the shell has been answered.
constexpr const char* kMainReady = "document.getElementById('app-info').textContent === 'Vorna App 7.8.0'";

std::filesystem::path screenshot_path() {
  if (const char* wanted = std::getenv("VORNA_SCREENSHOT"); wanted && *wanted) return wanted;
  return std::filesystem::path(VORNA_SCREENSHOT_DIR) / "vorna-desktop.png";
}

class ProgramOnDesktop : public DesktopTest {
 protected:
  shell::Builder program() { return desktoptest::program_builder(); }
  shell::Context context() { return desktoptest::program_context(); }
  bool visible(const std::string& label) {
    auto w = backend->window(label);
    return w && w->visible;
  }
};

TEST_F(ProgramOnDesktop, FrontEndRunsUnderItsPolicyAndTalksToTheShell) {
  desktoptest::Watcher watcher(desktoptest::desktop()->bus_address());
  backend->add_page_script(kViolationCounter);
  std::mutex mu;
  std::vector<std::string> run_events;
  auto on_run_event = [&](const shell::App& app, const shell::RunEvent& event) {
    app_lib::on_run_event(app, event);
    std::lock_guard lock(mu);
    if (const auto* w = std::get_if<shell::WindowRunEvent>(&event);
        w && w->kind == shell::WindowEventKind::CloseRequested)
      run_events.push_back("close " + w->label);
    if (const auto* e = std::get_if<shell::ExitRequestedEvent>(&event))
      run_events.push_back("exit " + (e->code ? std::to_string(*e->code) : std::string("-")));
  };
  const int code = run(
      program(), context(),
      [&](const shell::App&) {
        // The start page came from the table and its modules ran: the title bar asked the shell who it is.
        ASSERT_TRUE(page_until("main", kMainReady));
        auto main = backend->window("main");
        ASSERT_TRUE(main);
        EXPECT_EQ(main->uri, "vorna-app://app.localhost/app");
        EXPECT_EQ(eval("main", "return document.documentElement.dataset.view;"), shell::Result<Json>(Json("main")));
        EXPECT_EQ(eval("main", "return window.__violations;"), shell::Result<Json>(Json::array()));
        // An inline script without the nonce: script-src carries nonces, so its 'unsafe-inline' counts for
        // nothing and an injected handler does not run.
        auto injected = eval("main", R"(
          const b = document.createElement("button");
          b.setAttribute("onclick", "window.injected = true");
          document.body.append(b);
          b.click();
          b.remove();
          await new Promise((r) => setTimeout(r, 0));
          return [window.injected === true, window.__violations];)");
        ASSERT_TRUE(injected) << injected.error();
        EXPECT_EQ(*injected, Json::parse(R"([false, ["script-src-attr"]])"));

        // The console: a program command, a granted built-in command and one the windows are not granted.
        EXPECT_EQ(eval("main", console("set_tray_tooltip", R"({"tooltip": "Deep work"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "null"])")));
        ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); }));
        EXPECT_EQ(watcher.tooltip(), "Deep work");
        EXPECT_EQ(eval("main", console("plugin:app|name", "{}")),
                  shell::Result<Json>(Json::parse(R"(["ok", "\"Vorna App\""])")));
        EXPECT_EQ(eval("main", console("plugin:window|title", "{}")),
                  shell::Result<Json>(Json::parse(R"(["ok", "\"Vorna App\""])")));
        EXPECT_EQ(eval("main", console("plugin:window|is_always_on_top", R"({"label": "quick-dump"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "true"])")));
        EXPECT_EQ(eval("main", console("plugin:path|basename", R"({"path": "/notes/today.md"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "\"today.md\""])")));
        EXPECT_EQ(
            eval("main", console("plugin:window|monitor_from_point", R"({"x": "left", "y": 0})")),
            shell::Result<Json>(Json::parse(
                R"(["rejected", "invalid args `x` for command `monitor_from_point`: invalid type: expected a number"])")));
        EXPECT_EQ(
            eval("main", console("plugin:window|set_title", R"({"label": "main", "title": "x"})")),
            shell::Result<Json>(Json::parse(R"(["rejected", "Command plugin:window|set_title not allowed by ACL"])")));
        EXPECT_EQ(eval("main", console("get_idle_time", "[")).value_or(Json())[0], Json("invalid"))
            << "bad JSON stays home";

        // The tray menu's timer item: an event the shell raises reaches the page's log, and the timer.
        ASSERT_TRUE(watcher.click("Start / Pause Timer"));
        ASSERT_TRUE(page_until("main", "document.querySelector('#event-log li[data-event=\"tray-event\"]')"));
        EXPECT_EQ(
            eval("main",
                 "return document.querySelector('#event-log li[data-event=\"tray-event\"] .payload').textContent;"),
            shell::Result<Json>(Json("\"toggle_timer\"")));
        EXPECT_TRUE(page_until("main", "document.getElementById('timer-state').textContent === 'Focusing'"));

        // A left click on the icon hides the visible main window and brings it back.
        ASSERT_TRUE(watcher.activate());
        ASSERT_TRUE(eventually([&] { return !visible("main"); }));
        ASSERT_TRUE(watcher.activate());
        ASSERT_TRUE(eventually([&] { return visible("main"); }));

        // Closing "main" (the window manager's button, then the page's own) only hides it.
        ASSERT_TRUE(backend->request_close("main"));
        ASSERT_TRUE(eventually([&] { return !visible("main"); }));
        EXPECT_TRUE(backend->window("main")) << "still there, only hidden";
        ASSERT_TRUE(watcher.click("Show Vorna"));
        ASSERT_TRUE(eventually([&] { return visible("main"); }));
        ASSERT_TRUE(eval("main", "document.getElementById('win-close').click();"));
        ASSERT_TRUE(eventually([&] { return !visible("main"); }));
        ASSERT_TRUE(watcher.click("Show Vorna"));
        ASSERT_TRUE(eventually([&] { return visible("main"); }));

        // Both windows on the screen, for the picture.
        EXPECT_EQ(eval("main", console("plugin:window|show", R"({"label": "quick-dump"})")),
                  shell::Result<Json>(Json::parse(R"(["ok", "null"])")));
        ASSERT_TRUE(eventually([&] { return visible("quick-dump"); }));
        ASSERT_TRUE(page_until("quick-dump",
                               "document.documentElement.dataset.view === 'quick-dump' && "
                               "getComputedStyle(document.getElementById('quick-pad')).display !== 'none'"));
        // Five kept notes, as many as the list shows: all of them in view, and room to write beside them.
        auto layout = eval("quick-dump", R"(
          const $ = (id) => document.getElementById(id);
          for (const note of ["Buy milk", "Email Sam about the report that is due on Friday afternoon", "Book the car",
                              "Water the plants", "Pay the electricity bill"]) {
            $("quick-pad").value = note;
            $("quick-save").click();
          }
          await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
          const items = [...document.querySelectorAll("#quick-list li")];
          const list = $("quick-list").getBoundingClientRect();
          return {
            items: items.length,
            inView: items.filter((li) => { const r = li.getBoundingClientRect();
                                           return r.top >= list.top && r.bottom <= list.bottom + 0.5 &&
                                                  r.bottom <= innerHeight; }).length,
            padHeight: Math.round($("quick-pad").getBoundingClientRect().height),
            saveInView: $("quick-save").getBoundingClientRect().bottom <= innerHeight,
            size: [innerWidth, innerHeight],
          };)");
        ASSERT_TRUE(layout) << layout.error();
        EXPECT_EQ((*layout)["size"], Json::parse("[640, 260]"));
        EXPECT_EQ((*layout)["items"], Json(5));
        EXPECT_EQ((*layout)["inView"], Json(5)) << layout->dump();
        EXPECT_GE((*layout)["padHeight"].get<int>(), 120) << layout->dump();
        EXPECT_EQ((*layout)["saveInView"], Json(true));
        ASSERT_TRUE(eval("quick-dump", "document.getElementById('quick-pad').value = 'Call the dentist';"));
        ASSERT_TRUE(eval("main", "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"));
        const auto png = screenshot_path();
        std::filesystem::create_directories(png.parent_path());
        auto shot = backend->save_screenshot(png);
        ASSERT_EQ(shot.wait_for(desktoptest::kPageDeadline), std::future_status::ready);
        auto saved = shot.get();
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_GT(std::filesystem::file_size(png), 10'000u) << png;

        ASSERT_TRUE(watcher.click("Quit"));
        ASSERT_TRUE(eventually([&] { return !backend->running(); }));
      },
      on_run_event);
  EXPECT_EQ(code, 0);
  std::lock_guard lock(mu);
  EXPECT_EQ(run_events, (std::vector<std::string>{"close main", "close main", "exit 0"}));
}

// ---- when the session goes: the display, the bus, the web process

const shell::Result<Json> kOkNull = Json::parse(R"(["ok", "null"])");
const shell::Result<Json> kOkName = Json::parse(R"(["ok", "\"Vorna App\""])");
const std::string kBase = "org.gnome.system.proxy";
// A copy of this test and its parent take turns: the copy says when a step is done, the parent answers with a
// line when the copy may go on.
constexpr const char* kCopyReady = "copy: ready\n";
void tell_parent() {
  std::fputs(kCopyReady, stdout);
  std::fflush(stdout);
}
void wait_for_parent() {
  std::string line;
  ASSERT_TRUE(std::getline(std::cin, line)) << "the parent has gone";
}

// Signals one child of this test. Never a pid below 1: kill(-1) signals every process we may signal.
void signal_child(pid_t pid, int sig) {
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, sig), 0);
}

// A copy of this test on `display`, with the session's bus and settings, the GNOME backend on them.
std::vector<std::string> copy_environment(const testsupport::GnomeSession& s, const std::string& display) {
  return s.environment(
      {"DISPLAY=" + display, std::string(Desktop::kGiven) + "=1", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
       "XDG_DATA_HOME=" + (s.folder() / "data").string(), "XDG_CACHE_HOME=" + (s.folder() / "cache").string(),
       "VORNA_SYSTEM_PROXY=gnome", "VORNA_RESOLVECTL_TOOL=" + (s.folder() / "no-resolvectl").string()},
      {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "WAYLAND_DISPLAY"});
}

class SessionEndsOnDesktop : public ProgramOnDesktop {
 protected:
  // The copy's part: the program's parts on the given desktop, blocking sites, the parent told; then `after`.
  void block_then(const std::function<void()>& after) {
    run(
        program(), context(),
        [&](const shell::App&) {
          ASSERT_TRUE(page_until("main", kMainReady));
          ASSERT_EQ(eval("main", console("block_hosts", R"({"hosts": ["blocked.test"]})")), kOkNull);
          tell_parent();
          after();
        },
        app_lib::on_run_event);
  }
};

// The X server ends (the session ends, Xvfb or Xorg stops): GDK would end the process at once; the program
// switches its proxy off first.
TEST_F(SessionEndsOnDesktop, Port8899AnEndingDisplaySwitchesTheSystemProxyOff) {
  if (Desktop::given()) {
    return block_then([] {
      eventually([] { return false; }, 60s);
      ADD_FAILURE() << "the display did not go";
    });
  }
  testsupport::GnomeSession session;
  if (!session.ready()) GTEST_SKIP() << session.why();
  commandstest::Xvfb display("1280x1024x24");
  ASSERT_FALSE(display.display().empty());
  testsupport::ChildProcess copy(desktoptest::this_test_again(), copy_environment(session, display.display()), true);
  ASSERT_TRUE(copy.wait_for(kCopyReady, 2 * desktoptest::kPageDeadline)) << copy.output();
  EXPECT_EQ(session.get(kBase, "mode"), "'manual'");
  display.end();
  EXPECT_EQ(copy.wait_exit(30s), 1) << copy.output();
  EXPECT_THAT(copy.output(), HasSubstr("the display " + display.display() + " has gone"));
  EXPECT_EQ(session.get(kBase, "mode"), "'none'");
}

// The session bus ends while sites are blocked: the program goes on (GDBus would end it), says at its exit
// that the proxy could not be switched off, and its next start does it.
TEST_F(SessionEndsOnDesktop, Port8899WithoutItsSessionBusItGoesOnAndTheNextStartSwitchesTheProxyOff) {
  if (Desktop::given()) {
    return block_then([&] {
      wait_for_parent();
      EXPECT_EQ(eval("main", console("plugin:app|name", "{}")), kOkName);
    });
  }
  testsupport::GnomeSession session;
  if (!session.ready()) GTEST_SKIP() << session.why();
  testsupport::ChildProcess copy(desktoptest::this_test_again(), copy_environment(session, std::getenv("DISPLAY")),
                                 true);
  ASSERT_TRUE(copy.wait_for(kCopyReady, 2 * desktoptest::kPageDeadline)) << copy.output();
  EXPECT_EQ(session.get(kBase, "mode"), "'manual'");
  session.end_bus();
  ASSERT_TRUE(copy.wait_for("the session bus has gone")) << copy.output();
  ASSERT_TRUE(copy.send_line("go on"));
  EXPECT_EQ(copy.wait_exit(desktoptest::kPageDeadline), 0) << copy.output();
  EXPECT_THAT(copy.output(), HasSubstr("[Blocker] Could not switch the system proxy off: "));

  ASSERT_TRUE(session.start_bus());
  EXPECT_EQ(session.get(kBase, "mode"), "'manual'") << "nothing could be written without the bus";
  std::vector<std::string> next_env = {"VORNA_HEADLESS_CONTROL=stdio", "VORNA_SYSTEM_PROXY=gnome",
                                       "VORNA_RESOLVECTL_TOOL=" + (session.folder() / "no-resolvectl").string(),
                                       testsupport::single_instance_setting()};
  for (auto& quiet : testsupport::quiet_discovery_environment()) next_env.push_back(quiet);
  testsupport::ChildProcess next({VORNA_PROGRAM}, session.environment(next_env, {"DISPLAY"}), true);
  ASSERT_TRUE(next.send_line("invoke main get_idle_time"));
  ASSERT_TRUE(next.wait_for("headless reply get_idle_time ok")) << next.output();
  // The start's switch-off is a write through a settings service that was just started again: wait for it.
  std::string mode;
  EXPECT_TRUE(eventually([&] { return (mode = session.get(kBase, "mode")) == "'none'"; })) << mode << next.output();
  ASSERT_TRUE(next.send_line("menu main quit"));
  EXPECT_EQ(next.wait_exit(), 0) << next.output();
}

// The bus stops answering while the program runs (stopped, overloaded; it still takes connections): a new
// tray icon waits for it off the main loop, and gives up.
TEST_F(SessionEndsOnDesktop, ATrayIconOnABusThatStoppedAnsweringLeavesTheMainLoopFree) {
  if (Desktop::given()) {
    run(program(), context(), [&](const shell::App&) {
      ASSERT_TRUE(page_until("main", kMainReady));
      tell_parent();
      wait_for_parent();
      auto made = eval("main", console("plugin:tray|new", R"({"id": "focus", "tooltip": "Focus"})"));
      ASSERT_TRUE(made) << made.error();
      EXPECT_EQ((*made)[0], Json("ok")) << *made;
      EXPECT_EQ(eval("main", console("plugin:app|name", "{}")), kOkName);
      tell_parent();
      wait_for_parent();
      EXPECT_EQ(eval("main", console("plugin:app|name", "{}")), kOkName);
    });
    return;
  }
  desktoptest::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  testsupport::TempDir folders;
  testsupport::ChildProcess copy(
      desktoptest::this_test_again(),
      testsupport::environment_without(
          {"DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CACHE_HOME", "GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS"},
          {"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), std::string(Desktop::kGiven) + "=1",
           "XDG_DATA_HOME=" + (folders / "data").string(), "XDG_CACHE_HOME=" + (folders / "cache").string()}),
      true);
  ASSERT_TRUE(copy.wait_for(kCopyReady, 2 * desktoptest::kPageDeadline)) << copy.output();
  signal_child(bus.pid(), SIGSTOP);
  struct Continued {
    pid_t pid;
    ~Continued() { ::kill(pid, SIGCONT); }  // pid > 0: signalled above
  } continued{bus.pid()};
  const std::size_t from = copy.output().size();
  ASSERT_TRUE(copy.send_line("the bus is stopped"));
  ASSERT_TRUE(copy.wait_for(kCopyReady, desktoptest::kPageDeadline, from)) << copy.output();
  EXPECT_TRUE(copy.wait_for("tray: no tray icon is shown for focus: the session bus did not answer within 3 s"))
      << copy.output();
  signal_child(bus.pid(), SIGCONT);
  ASSERT_TRUE(copy.send_line("the bus answers again"));
  EXPECT_EQ(copy.wait_exit(desktoptest::kPageDeadline), 0) << copy.output();
}

// The web engine's processes that are children of this one (the windows share one).
std::vector<pid_t> web_processes_of_ours() {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid())
      found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

// The web process killed (a crash, the out-of-memory killer): each window loads our page again, and the page
// talks to the shell as before.
TEST_F(ProgramOnDesktop, AKilledWebProcessGivesBothWindowsOurPageAgain) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"main", kMainReady}, {"quick-dump", "document.documentElement.dataset.view === 'quick-dump'"}};
  run(program(), context(), [&](const shell::App&) {
    for (const auto& [label, ready] : pages) {
      ASSERT_TRUE(page_until(label, ready)) << label;
      ASSERT_TRUE(eval(label, "window.__before = true;"));
    }
    const auto killed = web_processes_of_ours();
    ASSERT_FALSE(killed.empty());
    for (pid_t pid : killed) signal_child(pid, SIGKILL);
    for (const auto& [label, ready] : pages) EXPECT_TRUE(page_until(label, "!window.__before && " + ready)) << label;
    EXPECT_EQ(eval("main", console("plugin:app|name", "{}")), kOkName);
    EXPECT_EQ(eval("main", console("set_tray_tooltip", R"({"tooltip": "Deep work"})")), kOkNull);
  });
}

// The locker's /health asked from a client on one worker: its connect, write and read complete on that worker
// alone, so the answer shows that the worker runs.
asio::awaitable<void> health_from_this_worker(std::uint16_t port, std::shared_ptr<std::atomic<int>> answered) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  const asio::ip::tcp::endpoint locker(asio::ip::address_v4::loopback(), port);
  co_await socket.async_connect(locker, asio::use_awaitable);
  const std::string ask = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(ask), asio::use_awaitable);
  std::string reply;
  std::array<char, 1024> buffer;
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    reply.append(buffer.data(), n);
    if (ec) break;
  }
  if (reply.starts_with("HTTP/1.1 200 OK\r\n")) answered->fetch_add(1);
}

struct WorkerSteps {
  std::atomic<bool> done{false};
  shell::Result<> titled;
  shell::Result<bool> visible = false;
};

// Window steps a task takes on its worker while the main loop is busy.
asio::awaitable<void> window_steps_on_a_worker(shell::App app, std::shared_ptr<WorkerSteps> out) {
  auto main = app.get_window("main");
  if (main) {
    out->titled = main->set_title("Held");
    out->visible = main->is_visible();
  }
  out->done = true;
  co_return;
}

// The main loop held for ten seconds (as a decode or a hung service once held it): no worker waits for it.
// A sign-in's callback comes in meanwhile (its listener brings "main" forward, a window step), and a task
// takes window steps itself; every worker goes on answering the locker's /health the whole time, and the
// window steps are done once the loop runs again.
TEST_F(ProgramOnDesktop, NoWorkerWaitsForAHeldMainLoop) {
  using namespace std::chrono_literals;
  run(program(), context(), [&](const shell::App& app) {
    ASSERT_TRUE(page_until("main", "document.getElementById('app-info').textContent === 'Vorna App 7.8.0'"));
    runtime::Runtime& rt = runtime::shared();
    auto started = runtime::block_on(
        rt, app_lib::lan_storage::run_lan_server(app.state<app_lib::lan_storage::LanLockerState>(), 0));
    ASSERT_TRUE(started) << started.error();
    const std::uint16_t locker = started->port;
    app_lib::oauth::OAuthListenerOptions quick;
    quick.port_count = 0;  // a port the system chooses
    auto listening = app_lib::oauth::start_oauth_listener(app, "st-9", quick);
    ASSERT_TRUE(listening) << listening.error();

    // Shared with the task on the loop, which may outlive a step that failed.
    struct Hold {
      std::mutex mu;
      std::condition_variable changed;
      bool holding = false, held = false;
    };
    auto hold = std::make_shared<Hold>();
    app.post([hold] {
      std::unique_lock lock(hold->mu);
      hold->holding = true;
      hold->changed.notify_all();
      hold->changed.wait_for(lock, 10s, [] { return false; });  // the deliberate hold
      hold->held = true;
    });
    {
      std::unique_lock lock(hold->mu);
      ASSERT_TRUE(hold->changed.wait_for(lock, 20s, [&] { return hold->holding; }));
    }

    auto steps = std::make_shared<WorkerSteps>();
    ASSERT_TRUE(rt.spawn_on(rt.worker_executor(0), window_steps_on_a_worker(app, steps)));
    ASSERT_TRUE(testsupport::wait_until([&] { return steps->done.load(); }, 2s)) << "a window step waited for the loop";
    if (steps->done) {
      EXPECT_TRUE(steps->titled) << "queued for the loop";
      EXPECT_EQ(steps->visible, shell::Result<bool>(shell::error(std::string(shell::gtk::kNoWaitOnWorker))));
    }

    testsupport::RawClient browser(*listening);
    ASSERT_TRUE(browser.send("GET /callback?state=st-9&user_id=u HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(browser.read_until("Authorization Complete", 20s).find("Authorization Complete"), std::string::npos);

    int rounds = 0;
    for (;;) {
      {
        std::lock_guard lock(hold->mu);
        if (hold->held) break;
      }
      auto answered = std::make_shared<std::atomic<int>>(0);
      const int workers = static_cast<int>(rt.worker_threads());
      for (int i = 0; i < workers; ++i)
        ASSERT_TRUE(
            rt.spawn_on(rt.worker_executor(static_cast<std::size_t>(i)), health_from_this_worker(locker, answered)));
      ASSERT_TRUE(testsupport::wait_until([&] { return answered->load() == workers; }, 2s))
          << answered->load() << " of " << workers << " workers answered in round " << rounds;
      ++rounds;
    }
    EXPECT_GT(rounds, 0);

    // The loop runs again: what was posted to it is done.
    ASSERT_TRUE(eventually([&] { return backend->window("main")->title == "Held"; }));
    EXPECT_TRUE(page_until("main", "document.querySelector('#event-log li[data-event=\"oauth-callback\"]')"));
    EXPECT_TRUE(visible("main"));
  });
}

}  // namespace
