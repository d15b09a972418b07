// The foreground window and idle time against a real X server (Xvfb); skipped where none can be started.
// The test plays the window manager: it names the active window on the root window itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/desktop_queries.hpp"
#include "xvfb.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace app_lib::commands {
namespace {

class X11Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is not available";
    d = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(d, nullptr);
    root = DefaultRootWindow(d);
  }
  void TearDown() override {
    if (d) XCloseDisplay(d);
  }

  Window window() { return XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0); }
  Atom atom(const char* name) { return XInternAtom(d, name, False); }
  void set_utf8_title(Window w, const std::string& title) {
    XChangeProperty(d, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  }
  void set_pid(Window w, long pid) {
    XChangeProperty(d, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  void activate(Window w) {
    long id = static_cast<long>(w);
    XChangeProperty(d, root, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(d, False);
  }

  commandstest::Xvfb xvfb;
  Display* d = nullptr;
  Window root = 0;
};

TEST_F(X11Desktop, TheActiveWindowsTitleAndProcess) {
  platform::X11DesktopQueries queries(xvfb.display());
  EXPECT_EQ(get_active_window(queries), std::nullopt);  // no window manager has named one

  const Window w = window();
  const std::string title = "Focus \xe2\x80\x94 \xe9\x9b\x86\xe4\xb8\xad session";
  set_utf8_title(w, title);
  set_pid(w, ::getpid());
  activate(w);
  EXPECT_EQ(get_active_window(queries), (ActiveWindow{title, "commands_tests"}));

  set_utf8_title(w, std::string(600, 't'));
  XSync(d, False);
  EXPECT_EQ(get_active_window(queries)->title, std::string(511, 't'));

  activate(None);
  EXPECT_EQ(get_active_window(queries), std::nullopt);
}

TEST_F(X11Desktop, OldStyleTitlesAndWindowsThatAreGone) {
  platform::X11DesktopQueries queries(xvfb.display());
  const Window w = window();
  XStoreName(d, w, "Caf\xe9");  // WM_NAME in Latin-1, no _NET_WM_NAME, no pid
  activate(w);
  EXPECT_EQ(get_active_window(queries), (ActiveWindow{"Caf\xc3\xa9", ""}));

  // The window closed but is still named active: the X errors must not end the process.
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_EQ(get_active_window(queries), (ActiveWindow{"", ""}));
}

TEST_F(X11Desktop, IdleTimeComesFromTheScreenSaverExtension) {
  platform::X11DesktopQueries queries(xvfb.display());
  ASSERT_TRUE(queries.idle_sample());
  EXPECT_LT(get_idle_time(queries), 3600u);  // the server has just started
}

}  // namespace
}  // namespace app_lib::commands
