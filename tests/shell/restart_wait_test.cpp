#include "shell/restart_wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "support/manual_time.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) read = fds[0], write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    close_write();
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Counts its readings, so the test knows the wait has seen the time it set.
class WatchedClock final : public util::Clock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return time.system_now(); }
  std::chrono::steady_clock::time_point steady_now() const override {
    reads.fetch_add(1);
    return time.steady_now();
  }
  testsupport::ManualTimeSource time;
  mutable std::atomic<int> reads{0};
};

}  // namespace

// The predecessor's end (its pidfd readable, or its end of the pipe closed) ends the wait on a clock that
// never moves; a predecessor that never ends holds the restarted copy for the limit and no longer.
TEST(RestartWait, EndsWithThePredecessorOrAtTheLimit) {
  testsupport::ManualTimeSource clock;
  {
    Pipe gone;
    ASSERT_GE(gone.read, 0);
    gone.close_write();
    shell::wait_for_predecessor(gone.read, clock);  // returns: nothing to wait for
  }
  {
    Pipe running;
    ASSERT_GE(running.read, 0);
    auto waiting = std::async(std::launch::async, [&] { shell::wait_for_predecessor(running.read, clock); });
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    running.close_write();  // it ends now
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
  }
  {
    Pipe stuck;
    ASSERT_GE(stuck.read, 0);
    WatchedClock watched;
    auto waiting = std::async(std::launch::async, [&] { shell::wait_for_predecessor(stuck.read, watched); });
    ASSERT_TRUE(testsupport::wait_until([&] { return watched.reads.load() >= 2; }));  // its end is set
    watched.time.advance(shell::kPredecessorLimit - 1ms);
    const int seen = watched.reads.load();
    ASSERT_TRUE(testsupport::wait_until([&] { return watched.reads.load() > seen; }));  // looked after the move
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    watched.time.advance(1ms);
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);  // within a slice of the clock's move
  }
  EXPECT_EQ(shell::kPredecessorLimit, 30s);
}
