/*
 * Keeps the arguments of the jump-list steps that carry data, then logs the step through the
 * shared RecordedSteps. The value is stored before the step is checked, so a step told to fail
 * still leaves its argument readable through path(), arguments() or title(). mutex_ guards only
 * those strings; RecordedSteps locks its own log.
 */
#include "support/platform/fake_jump_list.hpp"

namespace testsupport {

// The step's failure message is reduced to false here.
bool FakeJumpList::com_initialize() { return step("com_initialize").has_value(); }
void FakeJumpList::com_uninitialize() { (void)step("com_uninitialize"); }

FakeJumpList::Step FakeJumpList::set_link_path(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    path_ = path;
  }
  return step("set_link_path");
}

FakeJumpList::Step FakeJumpList::set_link_arguments(const std::string& arguments) {
  {
    std::lock_guard lock(mutex_);
    arguments_ = arguments;
  }
  return step("set_link_arguments");
}

FakeJumpList::Step FakeJumpList::make_title_value(const std::string& title) {
  {
    std::lock_guard lock(mutex_);
    title_ = title;
  }
  return step("make_title_value");
}

std::string FakeJumpList::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

std::string FakeJumpList::arguments() const {
  std::lock_guard lock(mutex_);
  return arguments_;
}

std::string FakeJumpList::title() const {
  std::lock_guard lock(mutex_);
  return title_;
}

}  // namespace testsupport
