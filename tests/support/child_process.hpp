#pragma once
// A program run by a test with its standard input and output on pipes: write lines to it, wait for text in
// what it printed, wait for its end. Killed and reaped at the end of the scope if still running.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class ChildProcess {
 public:
  // argv[0] is looked up in PATH when it holds no '/'; env is the whole environment. With merge_stderr its
  // standard error joins the output; else it goes to ours.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool merge_stderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool send_line(const std::string& line);
  void close_stdin();
  // True once `text` is in the output at `from` or later (reading more as it comes), false at the deadline or
  // its end.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::size_t from = 0);
  // The exit code (128 + signal for a signal), or -1 when it has not ended within the limit.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::string output_;
};

// The test's own environment without the variables named (prefix match on "NAME="), plus `extra`.
std::vector<std::string> environment_without(const std::vector<std::string>& names,
                                             const std::vector<std::string>& extra = {});

}  // namespace testsupport
