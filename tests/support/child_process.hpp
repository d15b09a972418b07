#pragma once
// A program run by a test, started as a desktop starts one (SIGPIPE at its default), with its standard input
// and output on pipes: write lines to it, wait for text in what it printed, wait for its end. Or with its
// output in a file and nothing on its input, for a program the test only watches. Killed and reaped at the
// end of the scope if still running.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

struct ChildOptions {
  // Standard error joins the output (the pipe or the file); else it goes to ours.
  bool merge_stderr = false;
  // Standard input from /dev/null instead of a pipe; lines cannot be sent then.
  bool stdin_null = false;
  // Standard output appended to this file (made 0600 when missing) instead of a pipe; output() reads it.
  std::optional<std::filesystem::path> output_file{};
  // Where it starts; empty: our working folder.
  std::filesystem::path cwd{};
  // A process group of its own: when a group with a stopped member becomes orphaned (as the test's own may,
  // once its starter has ended), the kernel sends it SIGHUP and SIGCONT, and a stopped child would wake up.
  bool own_process_group = false;
};

class ChildProcess {
 public:
  static constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(20);

  // argv[0] is looked up in PATH when it holds no '/'; env is the whole environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, ChildOptions options);
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool merge_stderr = false)
      : ChildProcess(argv, env, ChildOptions{.merge_stderr = merge_stderr}) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  enum class Sent { Yes, NoInputTaken, Gone };
  // Writes the line and a newline, reading the output meanwhile: a child blocked on a full stdout reads no
  // input. NoInputTaken when it takes none for `limit`, Gone when its input has no reader any more.
  Sent write_line(std::string_view line, std::chrono::milliseconds limit = kPatience);
  bool send_line(std::string_view line) { return write_line(line) == Sent::Yes; }
  void close_stdin();

  // True once `text` is in the output at `from` or later, false at the deadline or the output's end.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = kPatience, std::size_t from = 0);
  // Reads (or, with an output file, looks) until pred holds; false at the deadline or the output's end.
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience);
  // Everything up to the end of the output (the child has ended or closed it), or what came within the limit.
  const std::string& read_rest(std::chrono::milliseconds limit = kPatience);
  // Stops reading: the child's next write goes to a pipe without a reader.
  void close_output();
  const std::string& output() const;

  // The exit code (128 + signal for a signal), or -1 when it has not ended within the limit.
  int wait_exit(std::chrono::milliseconds limit = kPatience);
  // Until every thread of it has stopped (SIGSTOP only starts the stop); false when it has not within the limit.
  bool wait_stopped(std::chrono::milliseconds limit = kPatience);
  // Sends the signal and waits for the end.
  int stop(int sig = SIGTERM, std::chrono::milliseconds limit = kPatience);

 private:
  // Reads what the pipe holds within `limit`; false at the output's end (then closed).
  bool read_some(std::chrono::milliseconds limit);
  // Reads, without waiting, what the pipe already holds: a child's last lines may come just before its end.
  void read_what_is_there();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::optional<std::filesystem::path> output_file_;
  mutable std::string output_;  // with an output file, what it held when last read
};

// Until every thread of a process that is not ours to reap (a service a bus started) has stopped; false when it
// has not within the limit or is gone.
bool wait_stopped(pid_t pid, std::chrono::milliseconds limit = ChildProcess::kPatience);

// The test's own environment without the variables named (prefix match on "NAME="), plus `extra`.
std::vector<std::string> environment_without(const std::vector<std::string>& names,
                                             const std::vector<std::string>& extra = {});

}  // namespace testsupport
