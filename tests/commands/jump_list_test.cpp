#include "commands/jump_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/platform/fake_jump_list.hpp"

namespace app_lib::commands {
namespace {

using Steps = std::vector<std::string>;

// Everything, in order, when nothing fails.
const Steps kAll = {"com_initialize",
                    "create_list",
                    "begin_list",
                    "create_collection",
                    "create_link",
                    "set_link_path",
                    "set_link_arguments",
                    "open_link_properties",
                    "make_title_value",
                    "set_title_property",
                    "commit_link_properties",
                    "clear_title_value",
                    "release_link_properties",
                    "add_link_to_collection",
                    "open_collection_array",
                    "add_user_tasks",
                    "release_collection_array",
                    "release_link",
                    "release_collection",
                    "commit_list",
                    "release_list",
                    "com_uninitialize"};

Steps without(std::initializer_list<const char*> gone) {
  Steps s;
  for (const auto& step : kAll)
    if (std::find(gone.begin(), gone.end(), step) == gone.end()) s.push_back(step);
  return s;
}

TEST(UpdateJumpList, FailureRowsDecideWhichStepsRun) {
  const struct {
    const char* failing;
    Steps steps;
  } cases[] = {
      {"", kAll},
      // A failed initialise is not undone.
      {"com_initialize", without({"com_uninitialize"})},
      // The list cannot be made or begun: nothing is committed.
      {"create_list", {"com_initialize", "create_list", "com_uninitialize"}},
      {"begin_list", {"com_initialize", "create_list", "begin_list", "release_list", "com_uninitialize"}},
      // No collection or no link: the begun list is committed without the task.
      {"create_collection",
       {"com_initialize", "create_list", "begin_list", "create_collection", "commit_list", "release_list",
        "com_uninitialize"}},
      {"create_link",
       {"com_initialize", "create_list", "begin_list", "create_collection", "create_link", "release_collection",
        "commit_list", "release_list", "com_uninitialize"}},
      // The link's own calls are ignored when they fail.
      {"set_link_path", kAll},
      {"set_link_arguments", kAll},
      {"set_title_property", kAll},
      {"commit_link_properties", kAll},
      {"add_link_to_collection", kAll},
      {"add_user_tasks", kAll},
      {"commit_list", kAll},
      // No property store or no title value: the task goes on without a title.
      {"open_link_properties", without({"make_title_value", "set_title_property", "commit_link_properties",
                                        "clear_title_value", "release_link_properties"})},
      {"make_title_value", without({"set_title_property", "commit_link_properties", "clear_title_value"})},
      // No array from the collection: no task is added.
      {"open_collection_array", without({"add_user_tasks", "release_collection_array"})},
  };
  for (const auto& c : cases) {
    testsupport::FakeJumpList api;
    if (*c.failing) api.fail(c.failing);
    update_jump_list(api, false, "/opt/vorna/vorna");
    EXPECT_EQ(api.steps(), c.steps) << "failing: " << c.failing;
  }
}

TEST(UpdateJumpList, TheTaskStartsOrPausesTheTimer) {
  testsupport::FakeJumpList api;
  update_jump_list(api, true, "/opt/vorna/vorna");
  EXPECT_EQ(api.path(), "/opt/vorna/vorna");
  EXPECT_EQ(api.arguments(), "--jump pause");
  EXPECT_EQ(api.title(), "Pause focus timer");

  platform::LinuxJumpList list;
  update_jump_list(list, true, "/opt/vorna/vorna");
  EXPECT_EQ(list.committed(),
            (std::vector<platform::JumpTask>{{"/opt/vorna/vorna", "--jump pause", "Pause focus timer"}}));
  update_jump_list(list, false, "");
  EXPECT_EQ(list.committed(), (std::vector<platform::JumpTask>{{"", "--jump play", "Start focus timer"}}));
}

TEST(UpdateJumpList, TheSystemListGetsThisExecutable) {
  update_jump_list(true);
  update_jump_list(false);  // as at start-up, whatever came before
  const auto committed = platform::system_jump_list().committed();
  ASSERT_TRUE(committed);
  ASSERT_EQ(committed->size(), 1u);
  EXPECT_EQ(std::filesystem::path(committed->front().path).filename(), "commands_tests");
  EXPECT_EQ(committed->front().arguments, "--jump play");
  EXPECT_EQ(committed->front().title, "Start focus timer");
}

}  // namespace
}  // namespace app_lib::commands
