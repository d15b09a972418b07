// The test process's desktop (see desktop.hpp), registered before main runs the tests.
#include "desktop.hpp"

namespace {
[[maybe_unused]] testing::Environment* const kDesktop = desktoptest::desktop();
}  // namespace

// GTK, fontconfig and WebKit keep caches for the process's life and never free them; the leak checker of a
// sanitizer build would report those, which are not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libcairo.so\nleak:libpango\nleak:libharfbuzz.so\nleak:libX11.so\nleak:libgdk_pixbuf\n";
}
