#pragma once
// The foreground window and the user's idle time. On Linux they come from the X server: the window manager's
// _NET_ACTIVE_WINDOW, the window's title and _NET_WM_PID, the process image from /proc, and the idle time
// from the XScreenSaver extension. Without a display there is no window and no idle time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct ForegroundWindowInfo {
  std::string title;      // as the window gave it, possibly invalid UTF-8
  std::uint32_t pid = 0;  // 0: not known
};

// Two readings of a 32-bit millisecond tick counter (it wraps after 49.7 days): now and the last input.
struct IdleSample {
  std::uint32_t now_tick = 0;
  std::uint32_t last_input_tick = 0;
};

class DesktopQueries {
 public:
  virtual ~DesktopQueries();
  virtual std::optional<ForegroundWindowInfo> foreground_window() = 0;  // nullopt: no window has the focus
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  virtual std::optional<IdleSample> idle_sample() = 0;
};

class X11DesktopQueries final : public DesktopQueries {
 public:
  // display: an X display name such as ":1"; nullopt uses DISPLAY. Each query opens its own connection,
  // so a server that went away costs one failed query, not the process.
  explicit X11DesktopQueries(std::optional<std::string> display = std::nullopt,
                             std::filesystem::path proc_root = "/proc")
      : display_(std::move(display)), proc_root_(std::move(proc_root)) {}
  std::optional<ForegroundWindowInfo> foreground_window() override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::optional<IdleSample> idle_sample() override;

 private:
  std::optional<std::string> display_;
  std::filesystem::path proc_root_;
};

inline constexpr std::size_t kWindowTitleUnits = 511;

// The title as a 512-unit UTF-16 buffer would hold it: decoded with U+FFFD for invalid bytes, cut after
// kWindowTitleUnits UTF-16 units; a character whose surrogate pair would be split there leaves U+FFFD.
std::string cut_window_title(std::string_view title);

// The text after the last '\' or '/'; the whole path when it has neither.
std::string image_file_name(std::string_view path);

// Whole seconds between the last input and now, right across a wrap of the tick counter.
std::uint64_t idle_seconds(IdleSample sample);

X11DesktopQueries& system_desktop_queries();

}  // namespace platform
