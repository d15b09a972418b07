#pragma once
// Driving a headless run from another process: commands come in one a line on a descriptor (the program's
// stdin), and every event a page receives, every window operation and every reply goes out as a trace line.
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "shell/backend.hpp"
#include "shell/headless/main_loop.hpp"
#include "util/unique_fd.hpp"

namespace shell::headless {

// Longest control line (without its newline); a longer one is answered "headless error ..." and skipped.
inline constexpr std::size_t kMaxControlLineBytes = 64u << 20;
inline constexpr std::size_t kControlWindowLines = 256;
inline constexpr std::size_t kControlWindowBytes = 16u << 20;

// Where trace lines go: "headless event <label> <name> <payload json>", "headless op <label> <op>", "headless
// reply <command> ok|error <json>". Lines come out whole, whichever threads write them (util::write_line).
class TraceWriter {
 public:
  void enable(int out_fd) { fd_ = out_fd; }
  void write(std::string_view line) const;

 private:
  int fd_ = -1;  // set before the run starts
};

// What the control lines drive: the backend's entry points, each of which posts onto the main loop.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  virtual void menu_event(const std::string& tray_id, const std::string& item_id) = 0;
  virtual void tray_icon_event(TrayIconEvent event) = 0;
  virtual void request_close(const std::string& label) = 0;
  virtual void invoke(Invoke call, Resolver resolver) = 0;
  virtual void signal_exit() = 0;
};

// Carries out one line: "menu <tray> <item>", "tray <id> <click|double|enter|move|leave> [left|right|middle]
// [up|down]", "close <label>", "invoke <label> <command> [json]", "signal-exit"; an unknown verb is traced as
// "headless unknown <line>". An invoke's reply is traced while `trace` lives.
void run_control_line(std::string_view line, ControlTarget& target, const std::weak_ptr<const TraceWriter>& trace);

// Reads control lines from `in_fd` on the one thread it owns, until the end of the input or its own end: its
// destructor wakes the reader and joins it. The target and the loop must outlive it, and nothing the reader
// calls may destroy it (it holds no strong reference to its owner, so a last reference is never dropped on
// the reader's thread). A line over kMaxControlLineBytes is skipped with "headless error ...". The reader
// keeps at most two windows of lines (kControlWindowLines, kControlWindowBytes) ahead of the main loop: a
// writer faster than the program waits in the pipe instead of queueing parsed calls without end.
class ControlChannel {
 public:
  ControlChannel(int in_fd, ControlTarget& target, MainLoop& loop, std::weak_ptr<const TraceWriter> trace);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

 private:
  void read_lines(std::stop_token stop);

  const int in_fd_;
  ControlTarget& target_;
  MainLoop& loop_;
  const std::weak_ptr<const TraceWriter> trace_;
  util::UniqueFd wake_;  // an eventfd, written once to end the reader's wait for input
  std::jthread reader_;
};

}  // namespace shell::headless
