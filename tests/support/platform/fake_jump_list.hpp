#pragma once
// The jump list's steps as a test scripts them.
#include <mutex>
#include <string>
#include <vector>

#include "platform/jump_list.hpp"
#include "support/platform/recorded_steps.hpp"

namespace testsupport {

// Records each step by name ("com_initialize", "create_list", "set_link_path", ...) in order and fails the
// steps it is told to with "<step> failed".
class FakeJumpList final : public platform::JumpListApi {
 public:
  using Step = platform::Step;

  bool com_initialize() override;
  void com_uninitialize() override;
  Step create_list() override { return step("create_list"); }
  Step begin_list() override { return step("begin_list"); }
  Step create_collection() override { return step("create_collection"); }
  Step create_link() override { return step("create_link"); }
  Step set_link_path(const std::string& path) override;
  Step set_link_arguments(const std::string& arguments) override;
  Step open_link_properties() override { return step("open_link_properties"); }
  Step make_title_value(const std::string& title) override;
  Step set_title_property() override { return step("set_title_property"); }
  Step commit_link_properties() override { return step("commit_link_properties"); }
  void clear_title_value() override { (void)step("clear_title_value"); }
  void release_link_properties() override { (void)step("release_link_properties"); }
  Step add_link_to_collection() override { return step("add_link_to_collection"); }
  Step open_collection_array() override { return step("open_collection_array"); }
  Step add_user_tasks() override { return step("add_user_tasks"); }
  void release_collection_array() override { (void)step("release_collection_array"); }
  void release_link() override { (void)step("release_link"); }
  void release_collection() override { (void)step("release_collection"); }
  Step commit_list() override { return step("commit_list"); }
  void release_list() override { (void)step("release_list"); }

  // Affects only later calls; a name stays failing for the rest of the object's life.
  void fail(std::string step_name) { steps_.fail(std::move(step_name)); }
  std::vector<std::string> steps() const { return steps_.steps(); }
  std::string path() const;
  std::string arguments() const;
  std::string title() const;

 private:
  // Every step goes through here, so steps() is in call order across all of them.
  Step step(const std::string& name) { return steps_.step(name); }
  RecordedSteps steps_;
  // Guards only path_, arguments_ and title_.
  mutable std::mutex mutex_;
  // Each holds the last value passed, empty until its setter runs.
  std::string path_, arguments_, title_;
};

}  // namespace testsupport
