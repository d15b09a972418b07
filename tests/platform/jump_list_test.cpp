/*
 * Checks that LinuxJumpList publishes a jump list only when commit_list ends a correctly ordered
 * chain of steps. The chain is create and begin the list, build a link with its path, arguments
 * and title, add the link to a collection, then commit. committed() holds the last published list
 * of JumpTask. A step taken out of order returns false instead of publishing. A title that was set
 * but never committed to the link is left off the task.
 */
#include "platform/jump_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/executable.hpp"

namespace platform {
namespace {

// Builds a list the way the jump-list command does, with or without the task.
void build(LinuxJumpList& list, bool with_task) {
  // ASSERT_* inside this void helper returns only from build, so a failed step stops the building
  // and the calling test fails later on committed().
  ASSERT_TRUE(list.create_list());
  ASSERT_TRUE(list.begin_list());
  if (with_task) {
    ASSERT_TRUE(list.create_collection());
    ASSERT_TRUE(list.create_link());
    ASSERT_TRUE(list.set_link_path("/opt/vorna/vorna"));
    ASSERT_TRUE(list.set_link_arguments("--jump play"));
    ASSERT_TRUE(list.open_link_properties());
    ASSERT_TRUE(list.make_title_value("Start focus timer"));
    ASSERT_TRUE(list.set_title_property());
    ASSERT_TRUE(list.commit_link_properties());
    list.clear_title_value();
    list.release_link_properties();
    ASSERT_TRUE(list.add_link_to_collection());
    ASSERT_TRUE(list.open_collection_array());
    ASSERT_TRUE(list.add_user_tasks());
    list.release_collection_array();
    list.release_link();
    list.release_collection();
  }
  ASSERT_TRUE(list.commit_list());
  list.release_list();
}

TEST(LinuxJumpList, PublishesTheListOnCommitOnly) {
  LinuxJumpList list;
  EXPECT_FALSE(list.committed());
  build(list, true);
  // committed() is empty before any commit and afterwards holds exactly the tasks of the last
  // commit.
  EXPECT_EQ(list.committed(), (std::vector<JumpTask>{{"/opt/vorna/vorna", "--jump play", "Start focus timer"}}));

  // A list that is begun but not committed leaves the published one alone.
  ASSERT_TRUE(list.create_list());
  ASSERT_TRUE(list.begin_list());
  list.release_list();
  // Still the single task from the first build, since release_list without commit_list publishes
  // nothing.
  EXPECT_EQ(list.committed()->size(), 1u);

  build(list, false);
  // A commit with no user tasks publishes an empty list, which is distinct from having no
  // published list.
  EXPECT_EQ(list.committed(), std::vector<JumpTask>{});
}

TEST(LinuxJumpList, StepsOutOfOrderFailInsteadOfPublishing) {
  LinuxJumpList list;
  // Without create_list, neither begin_list nor any link step can succeed.
  EXPECT_FALSE(list.begin_list());
  EXPECT_FALSE(list.set_link_path("/x"));
  ASSERT_TRUE(list.create_list());
  EXPECT_FALSE(list.commit_list());  // not begun
  EXPECT_FALSE(list.committed());

  // A title that was never committed to the link is not on the task.
  ASSERT_TRUE(list.begin_list());
  ASSERT_TRUE(list.create_collection());
  ASSERT_TRUE(list.create_link());
  ASSERT_TRUE(list.open_link_properties());
  ASSERT_TRUE(list.make_title_value("Start focus timer"));
  ASSERT_TRUE(list.set_title_property());
  // The properties are released without commit_link_properties, so the title set on them is
  // dropped.
  list.release_link_properties();
  ASSERT_TRUE(list.add_link_to_collection());
  ASSERT_TRUE(list.open_collection_array());
  ASSERT_TRUE(list.add_user_tasks());
  ASSERT_TRUE(list.commit_list());
  ASSERT_EQ(list.committed()->size(), 1u);
  EXPECT_FALSE(list.committed()->front().title);
}

// Compares only the file name of the running binary's path, so the test does not depend on the
// build directory.
TEST(ExecutablePath, NamesThisTestBinary) { EXPECT_EQ(util::executable_path().filename(), "platform_tests"); }

}  // namespace
}  // namespace platform
