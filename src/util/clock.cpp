#include "util/clock.hpp"

namespace util {

const Clock& system_clock() {
  // Never destroyed: threads that outlive the statics (the shared runtime's workers) still read it.
  static const SystemClock* const clock = new SystemClock;
  return *clock;
}

namespace {
template <class Unit>
std::uint64_t since_epoch(const Clock& clock) {
  auto d = clock.system_now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Unit>(d).count());
}
}  // namespace

std::uint64_t unix_now(const Clock& clock) { return since_epoch<std::chrono::seconds>(clock); }
std::uint64_t unix_millis(const Clock& clock) { return since_epoch<std::chrono::milliseconds>(clock); }

std::uint64_t steady_seconds(const Clock& clock) {
  const auto d = clock.steady_now().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace util
