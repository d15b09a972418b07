#pragma once
// Child processes as a test scripts them.
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

namespace testsupport {

// Records what it was asked to run and answers from a script: queued outcomes first, in order, then
// the rule, then "exit code 0, no output". Answers are shaped like the real runner's: streams that
// were not captured come back empty and captured ones are cut at capture_limit.
class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  using Outcome = std::expected<platform::ProcessResult, std::string>;
  using Rule = std::function<Outcome(const platform::ProcessSpec&)>;

  static platform::ProcessResult exited(int code, std::string out = {}, std::string err = {});

  Outcome run(const platform::ProcessSpec& spec) override;

  void push_result(platform::ProcessResult result);
  void push_start_error(std::string error);
  // Called without the fake's lock held, so a rule may inspect calls().
  void set_rule(Rule rule);

  std::vector<platform::ProcessSpec> calls() const;
  void clear_calls();

 private:
  mutable std::mutex mutex_;
  std::vector<platform::ProcessSpec> calls_;
  std::deque<Outcome> queue_;
  Rule rule_;
};

}  // namespace testsupport
