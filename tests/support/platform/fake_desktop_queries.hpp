#pragma once
// The foreground window and idle time as a test sets them.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_queries.hpp"

namespace testsupport {

// Answers what it is given and records the calls ("foreground_window", "process_image_path <pid>",
// "idle_sample").
class FakeDesktopQueries final : public platform::DesktopQueries {
 public:
  std::optional<platform::ForegroundWindowInfo> window;
  std::optional<std::string> image_path;
  std::optional<platform::IdleSample> idle;

  std::optional<platform::ForegroundWindowInfo> foreground_window() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::optional<platform::IdleSample> idle_sample() override;
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace testsupport
