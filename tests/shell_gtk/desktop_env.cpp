// The test process's desktop (see desktop.hpp), registered before main runs the tests.
#include "desktop.hpp"

namespace {
[[maybe_unused]] testing::Environment* const kDesktop = desktoptest::desktop();
}  // namespace

// fontconfig keeps its caches for the process's life, and JavaScriptCore (the values of pages' scripts live
// in its heap) frees a few blocks only with its heap; the leak checker of a sanitizer build would report
// them, and they are not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n";
}
