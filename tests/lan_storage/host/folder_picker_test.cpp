// The folder picker's child process and how its outcome is read.
#include "lan_storage/host/folder_picker.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "runtime/runtime.hpp"
#include "support/platform/fake_process_runner.hpp"

namespace {

using namespace app_lib::lan_storage;
using testsupport::FakeProcessRunner;

// Each test gets its own fake runner, so `calls()` and the pushed outcomes belong to that test
// alone; the tool path is only passed through as the program to start.
FolderPickerSettings fake(std::shared_ptr<FakeProcessRunner> runner, std::string tool = "/opt/bin/zenity") {
  return FolderPickerSettings{.tool = std::move(tool), .runner = std::move(runner)};
}

TEST(FolderPicker, StartsTheToolAsADirectoryChooser) {
  auto runner = std::make_shared<FakeProcessRunner>();
  (void)pick_folder_dialog(fake(runner));
  const auto calls = runner->calls();
  // Exactly one process start per dialog. Stdout is captured because it carries the chosen path,
  // and stderr is captured too, so tool warnings never reach the result.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/opt/bin/zenity");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"--file-selection", "--directory",
                                                     "--title=Select Folder to Mount in Storage Locker"}));
  EXPECT_EQ(calls[0].out, platform::OutputMode::Capture);
  EXPECT_EQ(calls[0].err, platform::OutputMode::Capture);
  EXPECT_FALSE(calls[0].timeout);  // the dialog may stay open as long as the user likes
}

TEST(FolderPicker, Outcomes) {
  using Outcome = std::expected<std::optional<std::string>, std::string>;
  platform::ProcessResult killed;
  killed.term_signal = SIGKILL;
  struct Case {
    std::string what;
    FakeProcessRunner::Outcome run;
    Outcome want;
  } cases[] = {
      {"chosen", FakeProcessRunner::exited(0, "/home/ann/Photos\n"), std::optional<std::string>("/home/ann/Photos")},
      {"trailing blanks trimmed", FakeProcessRunner::exited(0, "  /srv/My Share   \r\n", "Gtk-WARNING"),
       std::optional<std::string>("/srv/My Share")},
      {"Unicode white space trimmed", FakeProcessRunner::exited(0, "\xe3\x80\x80/data/\xc3\xa9t\xc3\xa9\xc2\xa0\n"),
       std::optional<std::string>("/data/\xc3\xa9t\xc3\xa9")},
      {"invalid UTF-8 replaced", FakeProcessRunner::exited(0, "/data/bad\xff\n"),
       std::optional<std::string>("/data/bad\xef\xbf\xbd")},
      {"cancelled: nothing printed", FakeProcessRunner::exited(0, "\n"), std::optional<std::string>()},
      {"cancelled: exit code 1", FakeProcessRunner::exited(1, "/ignored\n"), std::optional<std::string>()},
      {"killed", killed, std::optional<std::string>()},
      {"cannot start", std::unexpected(std::string("failed to start /opt/bin/zenity: No such file or directory")),
       std::unexpected(std::string("Failed to open folder picker: No such file or directory"))},
  };
  for (auto& c : cases) {
    auto runner = std::make_shared<FakeProcessRunner>();
    // A case holding a process result is replayed as a finished run; one holding an error makes
    // the start itself fail.
    if (c.run) runner->push_result(*c.run);
    else runner->push_start_error(c.run.error());
    EXPECT_EQ(pick_folder_dialog(fake(runner)), c.want) << c.what;
  }
}

TEST(FolderPicker, RealRunnerWithAMissingTool) {
  // With no runner given, a real process start is attempted; a missing tool must yield the same
  // message as the faked start failure above.
  auto r = pick_folder_dialog(FolderPickerSettings{.tool = "/nonexistent/zenity", .runner = nullptr});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to open folder picker: No such file or directory");
}

TEST(FolderPicker, CommandRunsOnTheBlockingPool) {
  // Two workers and a two-thread blocking pool. The rule runs inside the process call, so the flag
  // records which kind of thread `lan_pick_folder` ran the command on.
  runtime::Runtime rt(runtime::RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 2});
  auto runner = std::make_shared<FakeProcessRunner>();
  std::atomic<bool> on_pool{false};
  runner->set_rule([&](const platform::ProcessSpec&) {
    on_pool = runtime::Runtime::current() == nullptr;  // not on a worker thread
    return FakeProcessRunner::Outcome(FakeProcessRunner::exited(0, "/x\n"));
  });
  auto picked = runtime::block_on(rt, lan_pick_folder(fake(runner)));
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, std::optional<std::string>("/x"));
  EXPECT_TRUE(on_pool);
}

}  // namespace
