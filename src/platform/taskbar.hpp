#pragma once
// The taskbar overlay icon (the badge over a window's taskbar button), one call per step, like the jump
// list. On Linux the overlay's number is the count of the program's entry on the desktop's dock. Windows are
// named by their label, which is the native handle as far as the taskbar here is concerned.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/jump_list.hpp"  // Step

namespace platform {

// A loaded icon: the file it came from, the size of the image picked from it, and the number it shows (the
// caller's, 1 to 99; a dock draws the number itself).
struct BadgeIcon {
  std::filesystem::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t count = 0;
  bool operator==(const BadgeIcon&) const = default;
};

inline constexpr std::uint32_t kBadgeIconSize = 16;

// Reads an .ico file and checks its header, its directory and that each image is a PNG or a bitmap that
// lies inside the file; picks the image nearest to size x size. The error names the file and the fault.
std::expected<BadgeIcon, std::string> load_badge_icon(const std::filesystem::path& path,
                                                      std::uint32_t size = kBadgeIconSize);

class TaskbarApi {
 public:
  virtual ~TaskbarApi();
  // True means an uninitialise is owed; a failed initialise must not be undone.
  virtual bool com_initialize() = 0;
  virtual void com_uninitialize() = 0;
  virtual Step create_taskbar_list() = 0;
  virtual Step init_taskbar_list() = 0;
  virtual std::expected<BadgeIcon, std::string> load_icon(const std::filesystem::path& path) = 0;
  // nullptr removes the overlay.
  virtual Step set_overlay_icon(const std::string& window, const BadgeIcon* icon) = 0;
  virtual void destroy_icon(const BadgeIcon& icon) = 0;
  virtual void release_taskbar_list() = 0;
};

// Hands each overlay's number to `show` (the window's badge count, which the desktop backend puts on the
// dock); none removes it. The shell holds the state, as the Windows shell does.
class LinuxTaskbar final : public TaskbarApi {
 public:
  using ShowCount = std::function<Step(const std::string& window, std::optional<std::uint32_t> count)>;
  explicit LinuxTaskbar(ShowCount show) : show_(std::move(show)) {}
  bool com_initialize() override { return true; }
  void com_uninitialize() override {}
  Step create_taskbar_list() override { return {}; }
  Step init_taskbar_list() override { return {}; }
  std::expected<BadgeIcon, std::string> load_icon(const std::filesystem::path& path) override {
    return load_badge_icon(path);
  }
  Step set_overlay_icon(const std::string& window, const BadgeIcon* icon) override;
  void destroy_icon(const BadgeIcon&) override {}
  void release_taskbar_list() override {}

 private:
  ShowCount show_;
};

// The application's resource folder: the folder of the running executable.
std::expected<std::filesystem::path, std::string> resource_dir();

}  // namespace platform
