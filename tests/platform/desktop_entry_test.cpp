#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "support/platform/fake_process_runner.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

using testsupport::FakeProcessRunner;

const JumpTask kPlay{"/usr/bin/vorna", "--jump play", "Start focus timer"};
const JumpTask kPause{"/usr/bin/vorna", "--jump pause", "Pause focus timer"};

// The jump list's task is kept until the start-up registration says where the entry goes; from then on each
// change rewrites the entry, off the caller's thread.
TEST(ProgramDesktopEntry, TheJumpListsTaskBecomesTheEntrysAction) {
  testsupport::TempDir dir;
  FakeProcessRunner runner;
  SchemeRegistration where;
  where.applications_dir = dir / "apps";
  where.desktop_file_name = "com.vorna.app.desktop";
  where.executable = "/usr/bin/vorna";
  where.mime_lookup = MimeAppsLookup{dir / "config", {}, dir / "data", {}, {}};
  where.schemes = {"vorna"};
  const auto file = dir / "apps" / "com.vorna.app.desktop";

  ProgramDesktopEntry entry;
  entry.set_tasks({kPause});
  entry.set_tasks({kPlay});
  EXPECT_FALSE(std::filesystem::exists(where.applications_dir)) << "nothing written before the registration";
  ASSERT_TRUE(entry.register_entry(runner, where));
  auto with = where;
  with.actions = {{"Start focus timer", "--jump play"}};
  EXPECT_EQ(testsupport::read_file(file), desktop_entry_text(with, "/usr/bin/vorna"));

  entry.set_tasks({kPause});
  with.actions = {{"Pause focus timer", "--jump pause"}};
  EXPECT_TRUE(testsupport::wait_until([&] {
    return testsupport::read_file(file) == desktop_entry_text(with, "/usr/bin/vorna");
  })) << testsupport::read_file(file);
  // A burst ends with the last word; a task without a title is no action.
  entry.set_tasks({kPlay});
  entry.set_tasks({kPause});
  entry.set_tasks({JumpTask{"/usr/bin/vorna", "--jump play", std::nullopt}});
  with.actions.clear();
  EXPECT_TRUE(testsupport::wait_until([&] {
    return testsupport::read_file(file) == desktop_entry_text(with, "/usr/bin/vorna");
  })) << testsupport::read_file(file);
  EXPECT_EQ(runner.calls().size(), 1u) << "the tasks change the file, not the desktop's defaults";
}

}  // namespace
}  // namespace platform
