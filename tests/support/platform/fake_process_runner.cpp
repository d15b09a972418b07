/*
 * run logs each spec, then answers from the queue, from the rule, or with a default, and shapes
 * the answer like the real runner's. The queue is taken under the lock, but the rule is copied out
 * and called after the lock is released, so a rule that calls calls() does not deadlock.
 */
#include "support/platform/fake_process_runner.hpp"

#include <optional>

namespace testsupport {

using platform::OutputMode;
using platform::ProcessResult;
using platform::ProcessSpec;

ProcessResult FakeProcessRunner::exited(int code, std::string out, std::string err) {
  ProcessResult result;
  result.exit_code = code;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

FakeProcessRunner::Outcome FakeProcessRunner::run(const ProcessSpec& spec) {
  std::optional<Outcome> outcome;
  Rule rule;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(spec);
    // Queued outcomes take precedence; the rule is copied only when the queue is empty.
    if (!queue_.empty()) {
      outcome.emplace(std::move(queue_.front()));
      queue_.pop_front();
    } else {
      rule = rule_;
    }
  }
  // The default is exited(0): exit code 0, empty output.
  if (!outcome) outcome.emplace(rule ? rule(spec) : Outcome(exited(0)));
  // Start errors are returned unshaped.
  if (*outcome) {
    // Callers that forgot to ask for Capture must see what the real runner would give them.
    auto shape = [&](OutputMode mode, std::string& text, bool& truncated) {
      if (mode != OutputMode::Capture) {
        text.clear();
        truncated = false;
      } else if (text.size() > spec.capture_limit) {
        text.resize(spec.capture_limit);
        truncated = true;
      }
    };
    shape(spec.out, (*outcome)->out, (*outcome)->out_truncated);
    shape(spec.err, (*outcome)->err, (*outcome)->err_truncated);
  }
  return std::move(*outcome);
}

void FakeProcessRunner::push_result(ProcessResult result) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(std::move(result));
}

void FakeProcessRunner::push_start_error(std::string error) {
  std::lock_guard lock(mutex_);
  queue_.emplace_back(std::unexpected(std::move(error)));
}

void FakeProcessRunner::set_rule(Rule rule) {
  std::lock_guard lock(mutex_);
  rule_ = std::move(rule);
}

std::vector<ProcessSpec> FakeProcessRunner::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeProcessRunner::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace testsupport
