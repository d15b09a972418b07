/*
 * Answers each desktop query with the value the test stored in the matching public field and logs
 * the call under mutex_, so calls() returns a copy of the log in call order even when queries come
 * from several threads.
 */
#include "support/platform/fake_desktop_queries.hpp"

#include "util/gcc12_string_warnings.hpp"

namespace testsupport {

std::optional<platform::ForegroundWindowInfo> FakeDesktopQueries::foreground_window() {
  std::lock_guard lock(mutex_);
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  calls_.push_back("foreground_window");
  VORNA_GCC12_STRING_WARNINGS_END
  return window;
}

std::optional<std::string> FakeDesktopQueries::process_image_path(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  // The pid is part of the entry, e.g. "process_image_path 42".
  calls_.push_back("process_image_path " + std::to_string(pid));
  return image_path;
}

std::optional<platform::IdleSample> FakeDesktopQueries::idle_sample() {
  std::lock_guard lock(mutex_);
  calls_.push_back("idle_sample");
  return idle;
}

std::vector<std::string> FakeDesktopQueries::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace testsupport
