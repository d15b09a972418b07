#include "platform/url_scheme.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

TEST(UrlScheme, WritesTheDesktopEntryAndSetsTheDefaultHandler) {
  testsupport::TempDir dir;
  platform::FakeProcessRunner runner;
  platform::SchemeRegistration where{dir / "apps", "com.vorna.app-handler.desktop", "/opt/My \"Vorna\"/vorna$1",
                                     "/usr/bin/xdg-mime"};
  ASSERT_TRUE(platform::register_url_scheme(runner, where, "vorna"));
  EXPECT_EQ(testsupport::read_file(dir / "apps" / "com.vorna.app-handler.desktop"),
            "[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\n"
            "Exec=\"/opt/My \\\\\"Vorna\\\\\"/vorna\\\\$1\" %u\nMimeType=x-scheme-handler/vorna;\n");
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/xdg-mime");
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"default", "com.vorna.app-handler.desktop", "x-scheme-handler/vorna"}));
}

TEST(UrlScheme, FailuresAreReported) {
  testsupport::TempDir dir;
  platform::FakeProcessRunner runner;
  platform::SchemeRegistration where{dir / "apps", "x.desktop", "/bin/vorna", "xdg-mime"};
  EXPECT_FALSE(platform::register_url_scheme(runner, where, "bad scheme"));
  EXPECT_TRUE(runner.calls().empty());
  runner.push_result(platform::FakeProcessRunner::exited(4));
  EXPECT_FALSE(platform::register_url_scheme(runner, where, "vorna"));
  runner.push_start_error("failed to start xdg-mime: No such file or directory");
  auto r = platform::register_url_scheme(runner, where, "vorna");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to start xdg-mime: No such file or directory");
}

}  // namespace
