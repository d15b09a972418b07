// The program as a process on the test's desktop (its X server and session bus): a running copy whose page is
// still loading when a link arrives, from a second start or from its own command line on one slow core. The
// page's console reaches standard error (VORNA_WEBVIEW_CONSOLE=1), where the event log's line for each event
// shows what the page received, and the program's own line for each event that waited for the page.
#include <gio/gdesktopappinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop.hpp"
#include "dock_listener.hpp"
#include "support/child_process.hpp"
#include "support/single_instance_name.hpp"
#include "support/temp_dir.hpp"
#include "x11_props.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;

// A run of a program with its standard output and error in a file.
testsupport::ChildOptions logged_to(const std::filesystem::path& log) {
  return {.merge_stderr = true, .stdin_null = true, .output_file = log};
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProgramProcess : public testing::Test {
 protected:
  void SetUp() override {
    if (!desktoptest::desktop()->ready()) GTEST_SKIP() << "no desktop for this test: " << desktoptest::desktop()->why();
    runtime_ = home_ / "runtime";
    std::filesystem::create_directories(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      // No desktop of any kind: xdg-open then takes its generic way, which reads the desktop entry itself.
      bool dropped = false;
      for (const char* name : {"XDG_RUNTIME_DIR=", "VORNA_", "XDG_CURRENT_DESKTOP=", "XDG_SESSION_DESKTOP=",
                               "DESKTOP_SESSION=", "KDE_FULL_SESSION=", "GNOME_DESKTOP_SESSION_ID=",
                               "MATE_DESKTOP_SESSION_ID=", "LXQT_SESSION_CONFIG=", "BROWSER="})
        dropped = dropped || v.starts_with(name);
      if (!dropped) env_.push_back(v);
    }
    env_.push_back("XDG_RUNTIME_DIR=" + runtime_.string());
    env_.push_back(instance_);
    env_.push_back("VORNA_BACKEND=gtk");
    env_.push_back("VORNA_WEBVIEW_CONSOLE=1");
  }
  bool listening() const { return testsupport::single_instance_held(instance_); }
  // Hands a later link to the running copy through a second start and waits until its page has it. Events
  // reach the page in the order they were raised, so a second delivery of anything raised before it would be
  // there by then.
  void later_link_arrives(const ChildProcess& first, const std::string& name) {
    ChildProcess later({VORNA_PROGRAM, "vorna://open/" + name}, env_, logged_to(home_ / (name + ".log")));
    ASSERT_EQ(later.wait_exit(20s), 0) << later.output();
    const std::string delivered = "console main debug: event deep-link-url \"vorna://open/" + name + "\"";
    ASSERT_TRUE(testsupport::wait_until([&] { return first.output().find(delivered) != std::string::npos; },
                                        desktoptest::kPageDeadline))
        << first.output();
  }

  testsupport::TempDir home_;
  std::filesystem::path runtime_;
  std::vector<std::string> env_;
  std::string instance_ = testsupport::single_instance_setting();
};

// What the main page's event log writes for the link.
const std::string kDelivered = "console main debug: event deep-link-url \"vorna://open/note-1\"";
// What the program writes, with the page console on, for an event that came before the page had run its scripts.
const std::string kWaited = "window main: event deep-link-url waits for its page to load";

TEST_F(ProgramProcess, SecondStartsLinkWhileThePageLoadsArrivesOnce) {
  ChildProcess first({VORNA_PROGRAM}, env_, logged_to(home_ / "first.log"));
  ASSERT_TRUE(first.started());
  // The name is held before the running copy has even loaded its module, and the hand-over is taken as soon as
  // its listener runs: long before the web process has run the page's scripts.
  ASSERT_TRUE(testsupport::wait_until([&] { return listening(); }, 20s)) << first.output();
  ChildProcess second({VORNA_PROGRAM, "vorna://open/note-1"}, env_, logged_to(home_ / "second.log"));
  ASSERT_EQ(second.wait_exit(20s), 0) << second.output();
  ASSERT_TRUE(testsupport::wait_until([&] { return first.output().find(kDelivered) != std::string::npos; },
                                      desktoptest::kPageDeadline))
      << first.output();
  ASSERT_NO_FATAL_FAILURE(later_link_arrives(first, "note-2"));
  const std::string out = first.output();
  EXPECT_EQ(count(out, kDelivered), 1u) << out;
  // Else the page had loaded already and the link went straight to it: the case meant here was not tested.
  EXPECT_EQ(count(out, kWaited), 1u) << out;
  EXPECT_LT(out.find(kWaited), out.find(kDelivered)) << out;
  EXPECT_NE(out.find("A new app instance was started, forwarding args: "), std::string::npos) << out;
  EXPECT_EQ(first.stop(), 0) << first.output();
}

TEST_F(ProgramProcess, FirstStartsOwnLinkOnOneSlowCoreArrivesOnce) {
  if (std::system("command -v taskset >/dev/null") != 0) GTEST_SKIP() << "needs taskset (util-linux)";
  ChildProcess first({"taskset", "-c", "0", VORNA_PROGRAM, "vorna://open/note-1"}, env_,
                     logged_to(home_ / "first.log"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(testsupport::wait_until([&] { return first.output().find(kDelivered) != std::string::npos; },
                                      desktoptest::kPageDeadline))
      << first.output();
  ASSERT_NO_FATAL_FAILURE(later_link_arrives(first, "note-2"));
  const std::string out = first.output();
  EXPECT_EQ(count(out, kDelivered), 1u) << out;
  EXPECT_EQ(first.stop(), 0) << first.output();
}

// WebKit's JavaScript engine stops its threads with SIGUSR1, which from anyone else asks the program to end: the
// engine takes it without a word of a handler it overrides, and once the page has run, a SIGUSR1 from outside
// ends the program as SIGTERM does (the engine's own handler would crash on it).
TEST_F(ProgramProcess, SigusrOneFromOutsideEndsTheProgramWhoseEngineSharesIt) {
  ChildProcess first({VORNA_PROGRAM, "vorna://open/note-1"}, env_, logged_to(home_ / "first.log"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(testsupport::wait_until([&] { return first.output().find(kDelivered) != std::string::npos; },
                                      desktoptest::kPageDeadline))
      << first.output();
  EXPECT_EQ(first.stop(SIGUSR1), 0) << first.output();
  EXPECT_EQ(first.output().find("Overriding existing handler"), std::string::npos) << first.output();
}

// What a browser does with a link: xdg-open, without XDG_CURRENT_DESKTOP, finds the running copy through the
// entry the program registered at its start, for a program path with a blank in it as for a plain one.
TEST_F(ProgramProcess, XdgOpensGenericWayReachesTheRunningCopy) {
  if (std::system("{ command -v xdg-open && command -v xdg-mime && command -v desktop-file-validate; } >/dev/null") !=
      0)
    GTEST_SKIP() << "needs xdg-utils and desktop-file-utils (scripts/install-deps)";
  for (const std::string folder : {"bin", "My Apps"}) {
    SCOPED_TRACE(folder);
    testsupport::TempDir place;
    const auto program = place / folder / "vorna";
    std::filesystem::create_directories(program.parent_path());
    std::filesystem::copy_file(VORNA_PROGRAM, program);
    // The executable loads the application from its own folder.
    const auto module = std::filesystem::path(VORNA_PROGRAM).parent_path() / "libvorna_app.so";
    std::filesystem::copy_file(module, program.parent_path() / module.filename());
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(data_home && config_home);
    const auto entry = std::filesystem::path(data_home) / "applications" / "com.vorna.app.desktop";
    std::filesystem::remove(entry);
    // What an earlier version left: its handler entry, the default, and (for a path with a blank) its link.
    const auto former = std::filesystem::path(data_home) / "applications" / "com.vorna.app-handler.desktop";
    const auto former_link = std::filesystem::path(data_home) / "com.vorna.app" / "bin" / "com.vorna.app-handler";
    std::filesystem::create_directories(former_link.parent_path());
    std::filesystem::remove(former_link);
    std::filesystem::create_symlink(program, former_link);
    const std::string former_exec = folder == "bin" ? program.string() : former_link.string();
    {
      std::ofstream(former) << "[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\nExec=" << former_exec
                            << " %u\nMimeType=x-scheme-handler/vorna;\n";
      std::ofstream(std::filesystem::path(config_home) / "mimeapps.list")
          << "[Default Applications]\nx-scheme-handler/vorna=com.vorna.app-handler.desktop\n";
    }

    ChildProcess first({program.string()}, env_, logged_to(home_ / (folder + ".log")));
    ASSERT_TRUE(first.started());
    // Registered off the main loop, soon after the start.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return testsupport::read_file(std::filesystem::path(config_home) / "mimeapps.list")
                     .find("x-scheme-handler/vorna=com.vorna.app.desktop") != std::string::npos;
        },
        20s))
        << first.output();
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return !std::filesystem::exists(former) && !std::filesystem::is_symlink(former_link); }, 20s))
        << "the earlier entry and its link are taken over";
    const std::string text = testsupport::read_file(entry);
    EXPECT_EQ(text.find('"'), std::string::npos) << "no quotes for xdg-open to take literally:\n" << text;
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;

    ChildProcess open({"xdg-open", "vorna://open/note-1"}, env_, logged_to(home_ / (folder + "-open.log")));
    EXPECT_EQ(open.wait_exit(30s), 0) << open.output();
    EXPECT_TRUE(testsupport::wait_until([&] { return first.output().find(kDelivered) != std::string::npos; },
                                        desktoptest::kPageDeadline))
        << first.output();
    EXPECT_EQ(first.stop(), 0) << first.output();
  }
}

// What a dock needs of the desktop entry, and what choosing its action does: the entry validates, names the
// class of the program's windows, and carries the task of the last jump-list update; run as a desktop runs it
// (GIO's launcher), the action reaches the running copy as a second start, whose page starts or pauses its
// timer, which changes the task and shows the timer's progress on the dock.
TEST_F(ProgramProcess, TheDesktopEntryTiesTheWindowsAndItsActionReachesTheRunningCopy) {
  if (std::system("command -v desktop-file-validate >/dev/null") != 0)
    GTEST_SKIP() << "needs desktop-file-utils (scripts/install-deps)";
  const char* data_home = std::getenv("XDG_DATA_HOME");
  ASSERT_TRUE(data_home);
  const auto entry = std::filesystem::path(data_home) / "applications" / "com.vorna.app.desktop";
  std::filesystem::remove(entry);
  desktoptest::DockListener dock(desktoptest::desktop()->bus_address());
  // The listener's signals come through this thread's main context, which nothing else runs here.
  auto dock_until = [&](const std::function<bool()>& done) {
    return testsupport::wait_until(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return done();
        },
        desktoptest::kPageDeadline);
  };
  auto entry_says = [&](const std::string& text) {
    return testsupport::wait_until([&] { return testsupport::read_file(entry).find(text) != std::string::npos; }, 20s);
  };

  ChildProcess first({VORNA_PROGRAM}, env_, logged_to(home_ / "first.log"));
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(entry_says("\n[Desktop Action task-1]\nName=Start focus timer\nExec=" + std::string(VORNA_PROGRAM) +
                         " --jump play\n"))
      << testsupport::read_file(entry) << first.output();
  EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0)
      << testsupport::read_file(entry);
  const std::string text = testsupport::read_file(entry);
  const auto at = text.find("\nStartupWMClass=");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string wm_class = text.substr(at + 16, text.find('\n', at + 1) - at - 16);
  std::optional<desktoptest::ClientWindow> main;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        for (const auto& w : desktoptest::windows_of_process(first.pid()))
          if (w.title == "Vorna App") main = w;
        return main.has_value();
      },
      20s))
      << first.output();
  EXPECT_EQ(main->window_class, wm_class);
  EXPECT_EQ(main->instance, wm_class);
  EXPECT_NE(text.find("\nIcon=/"), std::string::npos) << text;

  auto choose_action = [&](const std::string& name) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (!info) return ::testing::AssertionFailure() << "GIO does not read " << entry;
    const gchar* const* actions = g_desktop_app_info_list_actions(info);
    auto result = ::testing::AssertionSuccess();
    if (!actions || !actions[0] || actions[1]) {
      result = ::testing::AssertionFailure() << "not one action";
    } else if (gchar* shown = g_desktop_app_info_get_action_name(info, actions[0]); shown != name) {
      result = ::testing::AssertionFailure() << "the action is " << shown;
      g_free(shown);
    } else {
      g_free(shown);
      GAppLaunchContext* launch = g_app_launch_context_new();
      g_app_launch_context_setenv(launch, "VORNA_SINGLE_INSTANCE_NAME",
                                  instance_.substr(instance_.find('=') + 1).c_str());
      g_desktop_app_info_launch_action(info, actions[0], launch);
      g_object_unref(launch);
    }
    g_object_unref(info);
    return result;
  };
  const std::string kPlay = "console main debug: event jump-list-action \"vorna://play\"";
  const std::string kPause = "console main debug: event jump-list-action \"vorna://pause\"";
  ASSERT_TRUE(choose_action("Start focus timer"));
  ASSERT_TRUE(testsupport::wait_until([&] { return first.output().find(kPlay) != std::string::npos; },
                                      desktoptest::kPageDeadline))
      << first.output();
  ASSERT_TRUE(entry_says("Name=Pause focus timer\nExec=" + std::string(VORNA_PROGRAM) + " --jump pause\n"))
      << testsupport::read_file(entry);
  EXPECT_TRUE(dock_until([&] {
    const auto u = dock.last("application://com.vorna.app.desktop");
    return u && u->props.progress_visible && !u->props.urgent;
  }));
  ASSERT_TRUE(choose_action("Pause focus timer"));
  ASSERT_TRUE(testsupport::wait_until([&] { return first.output().find(kPause) != std::string::npos; },
                                      desktoptest::kPageDeadline))
      << first.output();
  EXPECT_TRUE(entry_says("Name=Start focus timer\n")) << testsupport::read_file(entry);
  EXPECT_EQ(first.stop(), 0) << first.output();
}

// Under an address space limit (ulimit -v) that the web engine cannot start in, where it would end the process
// with SIGABRT at the first window: a line that says why, before any window; the program still runs without
// windows when asked to.
TEST_F(ProgramProcess, AnAddressSpaceLimitTooSmallForTheWebEngineIsSaidAtTheStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit in the limit";
#endif
  if (std::system("command -v prlimit >/dev/null") != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
  const std::string limit = "--as=" + std::to_string(2ull << 30);
  ChildProcess desktop({"prlimit", limit, VORNA_PROGRAM}, env_, logged_to(home_ / "desktop.log"));
  ASSERT_TRUE(desktop.started());
  EXPECT_EQ(desktop.wait_exit(30s), 101) << desktop.output();
  EXPECT_NE(desktop.output().find("cannot show windows: the address space limit (ulimit -v) of 2048 MiB leaves too "
                                  "little for the web engine"),
            std::string::npos)
      << desktop.output();

  auto headless = env_;
  std::erase(headless, "VORNA_BACKEND=gtk");
  headless.push_back("VORNA_BACKEND=headless");
  ChildProcess without_windows({"prlimit", limit, VORNA_PROGRAM}, headless, logged_to(home_ / "headless.log"));
  ASSERT_TRUE(testsupport::wait_until([&] { return listening(); }, 20s)) << without_windows.output();
  // The running copy's answer to a second start shows it past its start.
  ChildProcess second({VORNA_PROGRAM, "vorna://open/note-1"}, headless, logged_to(home_ / "second.log"));
  EXPECT_EQ(second.wait_exit(20s), 0) << second.output();
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        return without_windows.output().find("A new app instance was started, forwarding args: ") != std::string::npos;
      },
      20s))
      << without_windows.output();
  EXPECT_EQ(without_windows.stop(), 0) << without_windows.output();
}

}  // namespace
