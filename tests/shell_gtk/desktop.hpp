#pragma once
// What the desktop tests share: one private X server and one private session bus for the test process, and a
// runner that keeps the application's main loop on the test's main thread (where GTK was opened) while the
// test's steps run on a driver thread.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/xvfb.hpp"
#include "shell/app.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "support/reporting_child.hpp"
#include "support/temp_dir.hpp"

namespace desktoptest {

// Types a command and its arguments into the console, presses Run and reads what the console shows.
inline std::string console(const std::string& command, const std::string& args) {
  return "const $ = (id) => document.getElementById(id);"
         "$('console-command').value = " +
         shell::Json(command).dump() +
         ";"
         "$('console-args').value = " +
         shell::Json(args).dump() +
         ";"
         "$('console-outcome').dataset.outcome = '';"
         "$('console-run').click();"
         "while (['', 'running'].includes($('console-outcome').dataset.outcome))"
         "  await new Promise((r) => setTimeout(r, 10));"
         "return [$('console-outcome').dataset.outcome, $('console-result').textContent];";
}

using namespace std::chrono_literals;

// Generous: a web process starts per window, and CI runs these under load and under ASan.
inline constexpr auto kPageDeadline = std::chrono::milliseconds(60'000);

// A session bus of our own: dbus-daemon with the session configuration, on a socket in /tmp.
class SessionBus {
 public:
  SessionBus()
      : daemon_({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                 "--address=unix:tmpdir=/tmp"}) {}
  const std::string& address() const { return daemon_.line(); }
  pid_t pid() const { return daemon_.pid(); }

 private:
  testsupport::ReportingChild daemon_;
};

// Set up once per test process, before any test: the X server, the bus, private folders, GTK.
class Desktop : public testing::Environment {
 public:
  void SetUp() override {
    if (given()) {
      // A test that takes the desktop away (ends its X server, its bus) runs in a copy of this program, on a
      // desktop it made for the copy: that one is ours to use, as the environment names it.
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      given_bus_ = bus ? bus : "";
    } else if (!start()) {
      return;
    }
    auto opened = shell::gtk::GtkBackend::open();
    if (!opened) {
      why_ = opened.error();
      return;
    }
    ready_ = true;
  }
  void TearDown() override {
    bus_.reset();
    xvfb_.reset();
  }
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& bus_address() const { return bus_ ? bus_->address() : given_bus_; }
  static bool given() { return std::getenv(kGiven) != nullptr; }
  static constexpr const char* kGiven = "DESKTOPTEST_GIVEN";

 private:
  bool start() {
    xvfb_.emplace("1280x1024x24");
    if (xvfb_->display().empty()) {
      why_ = "Xvfb is not available";
      return false;
    }
    bus_.emplace();
    if (bus_->address().empty()) {
      why_ = "dbus-daemon is not available";
      return false;
    }
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      ::setenv(name, (home_.path() / name).c_str(), 1);
    ::setenv("HOME", home_.path().c_str(), 1);
    return true;
  }

  std::optional<commandstest::Xvfb> xvfb_;
  std::optional<SessionBus> bus_;
  std::string given_bus_;
  testsupport::TempDir home_;
  bool ready_ = false;
  std::string why_;
};

// What a page hands back has been through the script engine and the page's own log, which need not keep an
// object's keys in the order we wrote them: compare such values with this.
inline nlohmann::json unordered(const shell::Json& value) { return nlohmann::json::parse(value.dump()); }

inline Desktop* desktop() {
  static Desktop* env = static_cast<Desktop*>(testing::AddGlobalTestEnvironment(new Desktop));
  return env;
}

// The running test once more, in a copy of this program (its command line; the caller gives the environment).
inline std::vector<std::string> this_test_again() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return {std::filesystem::read_symlink("/proc/self/exe").string(),
          "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name()};
}

// Polls on the driver thread; the main loop keeps running meanwhile.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPageDeadline) {
  return testsupport::wait_until(pred, limit);
}

class DesktopTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!desktop()->ready()) GTEST_SKIP() << "no desktop for this test: " << desktop()->why();
    auto opened = shell::gtk::GtkBackend::open();
    ASSERT_TRUE(opened) << opened.error();
    backend = *opened;
  }

  // Builds the application on the desktop backend, runs its loop here and `steps` on a thread of their own;
  // when the steps are done the application is asked to exit. Returns the loop's exit code.
  int run(shell::Builder builder, shell::Context context, const std::function<void(const shell::App&)>& steps,
          shell::RunEventCallback on_run_event = {}) {
    builder.backend(backend);
    auto built = builder.build(std::move(context));
    if (!built) {
      ADD_FAILURE() << built.error();
      return -1;
    }
    app = *built;
    std::thread driver([this, &steps] {
      if (!eventually([&] { return backend->running(); })) {
        ADD_FAILURE() << "the main loop did not start";
      } else {
        steps(*app);
      }
      app->exit(0);
    });
    const int code = app->run_return(std::move(on_run_event));
    driver.join();
    return code;
  }

  // The value of an async function body run in the window's page.
  shell::Result<shell::Json> eval(const std::string& label, const std::string& body,
                                  std::chrono::milliseconds limit = kPageDeadline) {
    auto future = backend->evaluate(label, body);
    if (future.wait_for(limit) != std::future_status::ready) return shell::error("no answer from the page");
    return future.get();
  }

  // Waits until `condition` (a JavaScript expression) holds in the window's page. A script sent while the
  // page is being replaced may never be answered, so each look has a short limit of its own.
  bool page_until(const std::string& label, const std::string& condition) {
    return eventually([&] {
      auto r = eval(label, "return !!(" + condition + ");", std::chrono::milliseconds(3000));
      return r && *r == shell::Json(true);
    });
  }

  std::shared_ptr<shell::gtk::GtkBackend> backend;
  std::optional<shell::App> app;
};

}  // namespace desktoptest
