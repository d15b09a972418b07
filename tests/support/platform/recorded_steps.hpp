#pragma once
// The step log the jump-list and taskbar fakes share: each step by name, in order, and the steps told to
// fail, which answer "<step> failed".
#include <expected>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

class RecordedSteps {
 public:
  std::expected<void, std::string> step(const std::string& name) {
    std::lock_guard lock(mutex_);
    steps_.push_back(name);
    if (failing_.contains(name)) return std::unexpected(name + " failed");
    return {};
  }
  void fail(std::string step_name) {
    std::lock_guard lock(mutex_);
    failing_.insert(std::move(step_name));
  }
  std::vector<std::string> steps() const {
    std::lock_guard lock(mutex_);
    return steps_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> failing_;
  std::vector<std::string> steps_;
};

}  // namespace testsupport
