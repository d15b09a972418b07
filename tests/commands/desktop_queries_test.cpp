#include "commands/desktop_queries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/harness.hpp"
#include "support/platform/fake_desktop_queries.hpp"
#include "support/platform/fake_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace app_lib::commands {
namespace {

using Calls = std::vector<std::string>;

TEST(GetActiveWindow, NoForegroundWindowIsNoRecord) {
  testsupport::FakeDesktopQueries q;
  q.image_path = "/usr/bin/never-asked";
  EXPECT_EQ(get_active_window(q), std::nullopt);
  EXPECT_EQ(q.calls(), Calls{"foreground_window"});
}

TEST(GetActiveWindow, TitleAndProcessNameWithWhatCanBeRead) {
  const struct {
    const char* name;
    std::optional<platform::ForegroundWindowInfo> window;
    std::optional<std::string> image;
    ActiveWindow expected;
    Calls calls;
  } cases[] = {
      {"explorer",
       platform::ForegroundWindowInfo{"Downloads", 4242},
       "C:\\Windows\\explorer.exe",
       {"Downloads", "explorer.exe"},
       {"foreground_window", "process_image_path 4242"}},
      {"slash",
       platform::ForegroundWindowInfo{"Inbox", 7},
       "/usr/lib/thunderbird/thunderbird",
       {"Inbox", "thunderbird"},
       {"foreground_window", "process_image_path 7"}},
      {"unreadable process",
       platform::ForegroundWindowInfo{"Secret", 1},
       std::nullopt,
       {"Secret", ""},
       {"foreground_window", "process_image_path 1"}},
      {"no pid", platform::ForegroundWindowInfo{"Orphan", 0}, "/never/asked", {"Orphan", ""}, {"foreground_window"}},
      {"invalid bytes",
       platform::ForegroundWindowInfo{"a\xff", 9},
       "/opt/b\xfe",
       {"a\xef\xbf\xbd", "b\xef\xbf\xbd"},
       {"foreground_window", "process_image_path 9"}},
      {"empty title",
       platform::ForegroundWindowInfo{"", 3},
       "/bin/x",
       {"", "x"},
       {"foreground_window", "process_image_path 3"}},
  };
  for (const auto& c : cases) {
    testsupport::FakeDesktopQueries q;
    q.window = c.window;
    q.image_path = c.image;
    EXPECT_EQ(get_active_window(q), c.expected) << c.name;
    EXPECT_EQ(q.calls(), c.calls) << c.name;
  }
}

TEST(GetActiveWindow, ALongTitleIsCutTo511Units) {
  testsupport::FakeDesktopQueries q;
  q.window = platform::ForegroundWindowInfo{std::string(600, 'x'), 0};
  EXPECT_EQ(get_active_window(q)->title, std::string(511, 'x'));
}

TEST(ActiveWindowJson, SnakeCaseKeysInOrder) {
  EXPECT_EQ(to_json(ActiveWindow{"T \"q\"", "p.exe"}).dump(), R"({"title":"T \"q\"","process_name":"p.exe"})");
}

TEST(GetIdleTime, WholeSecondsOrZero) {
  testsupport::FakeDesktopQueries q;
  EXPECT_EQ(get_idle_time(q), 0u);  // cannot be read
  q.idle = platform::IdleSample{10'000, 8'001};
  EXPECT_EQ(get_idle_time(q), 1u);  // 1999 ms
  q.idle = platform::IdleSample{500, 0xFFFFFFFFu - 1'499};
  EXPECT_EQ(get_idle_time(q), 2u);  // across the wrap
}

TEST(OpenExternalUrl, RefusesAnythingButHttpAndHttpsWithoutStartingAProcess) {
  testsupport::FakeProcessRunner runner;
  platform::XdgUrlLauncher launcher(runner);
  for (const std::string url : {"HTTPS://example.test/", "Http://example.test/", "mailto:someone@example.test",
                                "file:///etc/passwd", "/etc/passwd", "", "https:/example.test", " https://example.test",
                                "javascript:alert(1)", "-https://example.test", "ftp://example.test/"}) {
    auto opened = open_external_url(launcher, url);
    ASSERT_FALSE(opened) << url;
    EXPECT_EQ(opened.error(), "Invalid URL protocol: only http and https are allowed") << url;
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST(OpenExternalUrl, AcceptedUrlsGoToTheLauncherAndItsFailureCarriesTheCode) {
  testsupport::FakeProcessRunner runner;
  platform::XdgUrlLauncher launcher(runner, {"xdg-open", std::chrono::seconds(5)});
  ASSERT_TRUE(open_external_url(launcher, "http://example.test/x"));
  runner.push_result(testsupport::FakeProcessRunner::exited(4));
  auto opened = open_external_url(launcher, "https://");  // passes the prefix test; the launcher refuses it
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Failed to open browser via ShellExecute (code 4)");
  runner.push_start_error("failed to start xdg-open: No such file or directory");
  EXPECT_EQ(open_external_url(launcher, "https://example.test/").error(),
            "Failed to open browser via ShellExecute (code 127)");
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"http://example.test/x"});
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"https://"});
}

TEST(OpenExternalUrl, TheUrlArrivesAsOneArgvItemAtAFakeLauncher) {
  testsupport::TempDir dir;
  const auto log = dir / "argv.jsonl";
  ::setenv("FAKE_TOOL_LOG", log.c_str(), 1);
  platform::PosixProcessRunner runner;
  platform::XdgUrlLauncher launcher(runner, {VORNA_TOOLS_DIR "/fake_tool", std::chrono::seconds(30)});
  const auto opened = open_external_url(launcher, "https://example.test/a b;c`id`");
  ::setenv("FAKE_TOOL_EXIT", "3", 1);
  const auto refused = open_external_url(launcher, "https://example.test/");
  ::unsetenv("FAKE_TOOL_EXIT");
  ::unsetenv("FAKE_TOOL_LOG");
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to open browser via ShellExecute (code 3)");
  const auto text = testsupport::read_file(log);
  const auto first = nlohmann::json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(first["argv"], (nlohmann::json{VORNA_TOOLS_DIR "/fake_tool", "https://example.test/a%20b;c%60id%60"}));
}

TEST(SetTrayTooltip, SetsTheMainTrayTextIncludingEmpty) {
  shelltest::Harness h;
  h.start(shell::Builder{}, shelltest::two_windows());
  set_tray_tooltip(*h.app, "no tray yet");  // silent
  h.on_main([&] { ASSERT_TRUE(shell::TrayIconBuilder("main").tooltip("Vorna").build(*h.app)); });
  set_tray_tooltip(*h.app, "Focus 12:00");
  EXPECT_EQ(h.backend->tray("main")->tooltip, "Focus 12:00");
  set_tray_tooltip(*h.app, "");
  EXPECT_EQ(h.backend->tray("main")->tooltip, "");
  h.hooks().fail("tray:set_tooltip", "refused");
  set_tray_tooltip(*h.app, "dropped");
  EXPECT_EQ(h.backend->tray("main")->tooltip, "");
}

}  // namespace
}  // namespace app_lib::commands
