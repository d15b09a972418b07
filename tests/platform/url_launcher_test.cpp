/*
 * Checks how URLs are percent-encoded for the launcher and how XdgUrlLauncher turns a URL into one
 * process run. The first two launcher tests use FakeProcessRunner, which records each call and
 * answers with results queued by push_result or push_start_error. The last test uses
 * PosixProcessRunner to start fake_tool for real, and reads back the argv it logged.
 */
#include "platform/url_launcher.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "support/platform/fake_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

using testsupport::FakeProcessRunner;

TEST(EncodeUrlForLauncher, EncodesWhatCouldSplitArgumentsAndNothingElse) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://example.test/a?b=c&d=e#f", "https://example.test/a?b=c&d=e#f"},
      {"https://example.test/a b", "https://example.test/a%20b"},
      {"https://x/\"'<>\\^`{}|", "https://x/%22%27%3C%3E%5C%5E%60%7B%7D%7C"},
      {std::string("https://x/\0\t\n\r\x1f\x7f", 16), "https://x/%00%09%0A%0D%1F%7F"},
      {"https://x/%20already", "https://x/%20already"},
      {"https://x/caf\xc3\xa9;$(id)", "https://x/caf\xc3\xa9;$(id)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_url_for_launcher(c.in), c.out) << c.in;
}

// The configured program and timeout reach the runner unchanged. The encoded URL is the only
// argument, and both output streams are discarded.
TEST(XdgUrlLauncher, RunsTheLauncherWithTheEncodedUrlAsItsOnlyArgument) {
  FakeProcessRunner runner;
  XdgUrlLauncher launcher(runner, {"/usr/bin/xdg-open", std::chrono::milliseconds(3000)});
  ASSERT_TRUE(launcher.open("https://example.test/a b"));
  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/usr/bin/xdg-open");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"https://example.test/a%20b"});
  EXPECT_EQ(calls[0].out, OutputMode::Discard);
  EXPECT_EQ(calls[0].err, OutputMode::Discard);
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(3000));
}

// Results are consumed in the order they are queued. A plain exit gives its own code (4). A start
// error gives 127. A signal gives 128 plus the signal number, so SIGTERM (15) gives 143. A timeout
// killed by SIGKILL (9) gives 137.
TEST(XdgUrlLauncher, ReportsHowTheLauncherFailed) {
  FakeProcessRunner runner;
  XdgUrlLauncher launcher(runner);
  ProcessResult killed;
  killed.term_signal = SIGTERM;
  ProcessResult timed_out;
  timed_out.timed_out = true;
  timed_out.term_signal = SIGKILL;
  runner.push_result(FakeProcessRunner::exited(4));
  runner.push_start_error("failed to start xdg-open: No such file or directory");
  runner.push_result(killed);
  runner.push_result(timed_out);
  for (const int expected : {4, 127, 128 + SIGTERM, 128 + SIGKILL}) {
    auto opened = launcher.open("https://example.test/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected);
  }
}

// The variable is set before open because the child copies the environment at spawn. It is cleared
// right after, so later tests' tools do not write to this log.
TEST(XdgUrlLauncher, TheUrlReachesARealLauncherAsOneArgvItem) {
  testsupport::TempDir dir;
  const auto log = dir / "argv.jsonl";
  // fake_tool is driven by FAKE_TOOL_* variables of our environment, which the child inherits.
  ::setenv("FAKE_TOOL_LOG", log.c_str(), 1);
  PosixProcessRunner runner;
  XdgUrlLauncher launcher(runner, {VORNA_TOOLS_DIR "/fake_tool", std::chrono::seconds(30)});
  const auto opened = launcher.open("https://example.test/search?q=a b|c&x=\"y\"");
  ::unsetenv("FAKE_TOOL_LOG");
  ASSERT_TRUE(opened);
  const auto line = nlohmann::json::parse(testsupport::read_file(log));
  // argv[0] is the tool itself, so a size of 2 proves the URL arrived as exactly one item. In that
  // item only the blank, the pipe and the quotes were encoded; ?, & and = stay as they are.
  ASSERT_EQ(line["argv"].size(), 2u);
  EXPECT_EQ(line["argv"][1], "https://example.test/search?q=a%20b%7Cc&x=%22y%22");
}

}  // namespace
}  // namespace platform
