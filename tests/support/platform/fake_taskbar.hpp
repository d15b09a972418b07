#pragma once
// The taskbar overlay's steps as a test scripts them.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/taskbar.hpp"
#include "support/platform/recorded_steps.hpp"

namespace testsupport {

// Records the steps by name in order ("com_initialize", "create_taskbar_list", "init_taskbar_list",
// "load_icon", "set_overlay_icon", "destroy_icon", "release_taskbar_list", "com_uninitialize"), fails those
// it is told to with "<step> failed", and keeps the overlay of each window. load_icon reads the real file
// unless it is told to fail.
class FakeTaskbar final : public platform::TaskbarApi {
 public:
  using Step = platform::Step;
  using BadgeIcon = platform::BadgeIcon;

  bool com_initialize() override;
  void com_uninitialize() override;
  Step create_taskbar_list() override { return step("create_taskbar_list"); }
  Step init_taskbar_list() override { return step("init_taskbar_list"); }
  std::expected<BadgeIcon, std::string> load_icon(const std::filesystem::path& path) override;
  Step set_overlay_icon(const std::string& window, const BadgeIcon* icon) override;
  void destroy_icon(const BadgeIcon& icon) override;
  void release_taskbar_list() override { (void)step("release_taskbar_list"); }

  void fail(std::string step_name) { steps_.fail(std::move(step_name)); }
  std::vector<std::string> steps() const { return steps_.steps(); }
  std::optional<BadgeIcon> overlay(const std::string& window) const;
  void set_overlay(const std::string& window, BadgeIcon icon);  // as an earlier call would have left it

 private:
  Step step(const std::string& name) { return steps_.step(name); }
  RecordedSteps steps_;
  mutable std::mutex mutex_;
  std::map<std::string, BadgeIcon> overlays_;
};

}  // namespace testsupport
