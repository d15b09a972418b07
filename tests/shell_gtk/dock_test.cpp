// The program's count and progress on a dock: what the session bus carries for the launcher-entry convention
// when the front end calls the taskbar commands, a dock that starts later, bursts, and a bus that is missing
// or goes away.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "desktop.hpp"
#include "dock_listener.hpp"
#include "program_parts.hpp"
#include "shell/gtk/launcher_entry.hpp"

namespace {

using desktoptest::console;
using desktoptest::eventually;
using shell::Json;
using P = shell::LauncherEntryProperties;

const std::string kUri = "application://com.vorna.app.desktop";

class DockOnDesktop : public desktoptest::DesktopTest {
 protected:
  void call(const std::string& command, const std::string& args) {
    EXPECT_EQ(eval("main", console(command, args)), shell::Result<Json>(Json::parse(R"(["ok", "null"])")))
        << command << " " << args;
  }
  bool dock_shows(const desktoptest::DockListener& dock, const P& wanted) {
    return eventually([&] {
      const auto u = dock.last(kUri);
      return u && u->props == wanted;
    });
  }
};

TEST_F(DockOnDesktop, TheTaskbarCommandsReachTheDockThroughTheBus) {
  desktoptest::DockListener dock(desktoptest::desktop()->bus_address());
  const int code = run(desktoptest::program_builder(), desktoptest::program_context(), [&](const shell::App&) {
    ASSERT_TRUE(page_until("main", "document.getElementById('app-info').textContent === 'Vorna App 7.8.0'"));
    call("set_taskbar_badge", R"({"count": 5})");
    call("set_taskbar_progress", R"({"progress": 40, "state": "normal"})");
    ASSERT_TRUE(dock_shows(dock, P{5, true, 0.4, true, false})) << (dock.last(kUri) ? "other values" : "nothing");
    const auto first = dock.last(kUri);
    EXPECT_EQ(first->keys, 5u);
    EXPECT_TRUE(first->path.starts_with("/com/canonical/unity/launcherentry/")) << first->path;

    call("set_taskbar_badge", R"({"count": 0})");
    call("set_taskbar_progress", R"({"progress": 40, "state": ""})");
    ASSERT_TRUE(dock_shows(dock, P{}));
    call("set_taskbar_badge", R"({"count": 150})");
    call("set_taskbar_progress", R"({"progress": 250, "state": "error"})");
    ASSERT_TRUE(dock_shows(dock, P{99, true, 1.0, true, true}));

    // A dock that starts now is told the state, though nothing changed.
    const std::size_t before = dock.updates(kUri).size();
    ASSERT_TRUE(dock.take_dock_name());
    ASSERT_TRUE(eventually([&] { return dock.updates(kUri).size() == before + 1; }));
    EXPECT_EQ(dock.last(kUri)->props, (P{99, true, 1.0, true, true}));

    // A page that sets the progress a thousand times a second costs the bus a few signals a second.
    const auto t0 = std::chrono::steady_clock::now();
    auto burst = eval("main", R"(
      const { invoke } = window.__VORNA__;
      for (let i = 0; i < 1000; ++i) {
        invoke("set_taskbar_progress", { progress: i % 100, state: "normal" });
        if (i % 10 === 9) await new Promise((r) => setTimeout(r, 10));
      }
      await invoke("set_taskbar_progress", { progress: 55, state: "paused" });)");
    ASSERT_TRUE(burst) << burst.error();
    ASSERT_TRUE(dock_shows(dock, P{99, true, 0.55, true, false}));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::size_t sent = dock.updates(kUri).size() - before - 1;
    EXPECT_LE(sent, 2 + 4 * static_cast<std::size_t>(std::ceil(seconds))) << "in " << seconds << " s";

    // One long-lived sender, so that a dock can drop the entry when the program leaves the bus.
    for (const auto& u : dock.updates(kUri)) EXPECT_EQ(u.sender, first->sender);
  });
  EXPECT_EQ(code, 0);
}

// Standard error into a file of our own for the scope, readable at any time.
class StderrFile {
 public:
  explicit StderrFile(std::filesystem::path file) : file_(std::move(file)) {
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::size_t lines_with(const std::string& text) const {
    const std::string all = testsupport::read_file(file_);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// Runs the default main context on this thread (no backend runs in these tests) until `done` holds.
bool spin_until(const std::function<bool()>& done) {
  return testsupport::wait_until(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      std::chrono::seconds(20));
}

TEST(DockWithoutBus, NoBusOrABusThatGoesAwayBlocksNothingAndSaysSoOnce) {
  if (!desktoptest::desktop()->ready()) GTEST_SKIP() << "no desktop for this test: " << desktoptest::desktop()->why();
  testsupport::TempDir dir;
  StderrFile err(dir / "stderr");

  shell::gtk::LauncherEntry nowhere(kUri, "unix:path=" + (dir / "no-bus").string());
  nowhere.set_count(5);
  ASSERT_TRUE(spin_until([&] { return err.lines_with("dock: no session bus") == 1; }));
  nowhere.set_progress(shell::ProgressState::Normal, 30);
  nowhere.set_count(6);
  EXPECT_EQ(nowhere.state(), (shell::DockState{6, shell::ProgressState::Normal, 30}));

  std::optional<desktoptest::SessionBus> bus(std::in_place);
  ASSERT_FALSE(bus->address().empty());
  desktoptest::DockListener dock(bus->address());
  shell::gtk::LauncherEntry entry(kUri, bus->address());
  entry.set_count(0);  // nothing to show: no connection for it
  entry.set_count(5);
  ASSERT_TRUE(spin_until([&] {
    const auto u = dock.last(kUri);
    return u && u->props == P{5, true, 0, false, false};
  }));
  EXPECT_EQ(dock.updates(kUri).size(), 1u);
  bus.reset();
  ASSERT_TRUE(spin_until([&] { return err.lines_with("dock: the session bus has gone") == 1; }));
  entry.set_count(7);
  entry.set_progress(shell::ProgressState::Error, 10);
  EXPECT_EQ(entry.state(), (shell::DockState{7, shell::ProgressState::Error, 10}));
  spin_until([] { return true; });
  EXPECT_EQ(err.lines_with("dock: "), 2u) << testsupport::read_file(dir / "stderr");
}

}  // namespace
