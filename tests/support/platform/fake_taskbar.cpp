/*
 * Scripted taskbar in which each operation first logs through step(). load_icon reads the real
 * file via platform::load_badge_icon once its step passes, and set_overlay_icon keeps each
 * window's overlay in a map under mutex_, which tests read back with overlay() or preset with
 * set_overlay().
 */
#include "support/platform/fake_taskbar.hpp"

namespace testsupport {

bool FakeTaskbar::com_initialize() { return step("com_initialize").has_value(); }
void FakeTaskbar::com_uninitialize() { (void)step("com_uninitialize"); }

std::expected<FakeTaskbar::BadgeIcon, std::string> FakeTaskbar::load_icon(const std::filesystem::path& path) {
  // A scripted failure returns before the file is touched.
  if (auto s = step("load_icon"); !s) return std::unexpected(s.error());
  return platform::load_badge_icon(path);
}

FakeTaskbar::Step FakeTaskbar::set_overlay_icon(const std::string& window, const BadgeIcon* icon) {
  auto s = step("set_overlay_icon");
  // A failed step leaves the window's overlay as it was.
  if (!s) return s;
  std::lock_guard lock(mutex_);
  // A null icon removes the window's overlay.
  if (icon) overlays_[window] = *icon;
  else overlays_.erase(window);
  return {};
}

// The icon is ignored; stored overlays are copies and stay in overlays_.
void FakeTaskbar::destroy_icon(const BadgeIcon&) { (void)step("destroy_icon"); }

std::optional<FakeTaskbar::BadgeIcon> FakeTaskbar::overlay(const std::string& window) const {
  std::lock_guard lock(mutex_);
  auto it = overlays_.find(window);
  if (it == overlays_.end()) return std::nullopt;
  return it->second;
}

void FakeTaskbar::set_overlay(const std::string& window, BadgeIcon icon) {
  std::lock_guard lock(mutex_);
  overlays_[window] = std::move(icon);
}

}  // namespace testsupport
