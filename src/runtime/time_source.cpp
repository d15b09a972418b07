#include "runtime/time_source.hpp"

#include <asio/error.hpp>

#include <stdexcept>

#include "runtime/runtime.hpp"

namespace runtime {
namespace {

class SystemTime final : public TimeSource {
 public:
  std::chrono::system_clock::time_point system_now() const override { return util::system_clock().system_now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return util::system_clock().steady_now(); }
  void arm(std::shared_ptr<Alarm>) const override { throw std::logic_error("the real clock's waits are asio timers"); }
  bool is_system() const noexcept override { return true; }
};

}  // namespace

bool TimeSource::Alarm::cancel() { return fire(asio::error::operation_aborted); }

const TimeSource& system_time() {
  // Never destroyed: the shared runtime's workers may still wait on it while the process's statics go.
  static const SystemTime* const source = new SystemTime;
  return *source;
}

const TimeSource& current_time() {
  const Runtime* rt = Runtime::current();
  return rt != nullptr ? rt->time() : system_time();
}

}  // namespace runtime
