/*
 * Tests run_on_context_thread, which runs a job on a named thread and hands the job's value, or
 * its failure, back through the join as a result. The first test reads the thread's stack size and
 * name from inside the job with pthread calls, then uses six mebibytes of stack. The other two
 * check that an exception in the job and a thread that cannot be created are reported as different
 * JoinFailure kinds, each with a readable message.
 */
#include "shell/context_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace {

TEST(ContextThread, ValueMovesBackThroughTheJoinOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  // A move-only value shows the result is moved back out of the thread.
  auto r = shell::run_on_context_thread<std::unique_ptr<std::string>>("vorna-context", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // pthread thread names are limited to 16 bytes including the terminator, hence the buffer
    // size.
    pthread_getname_np(pthread_self(), name, sizeof name);
    // Use most of the stack: a default 8 MiB main thread would not tell us anything, a smaller default would.
    volatile char big[6 * 1024 * 1024];
    // Writing both ends of the six-mebibyte array makes the job actually use that much stack.
    big[0] = 1;
    big[sizeof big - 1] = 2;
    return std::make_unique<std::string>("context");
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, "context");
  EXPECT_GE(stack, shell::kContextThreadStack);
  EXPECT_STREQ(name, "vorna-context");
}

TEST(ContextThread, FailureOfTheJobIsReported) {
  auto r = shell::run_on_context_thread<int>("vorna-context", []() -> int {
    throw std::runtime_error("called `Result::unwrap()` on an `Err` value: bad version");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, shell::JoinFailure::JobFailed);
  EXPECT_NE(r.error().message.find("bad version"), std::string::npos);
}

TEST(ContextThread, UnstartableThreadIsReported) {
  // A stack of 2^62 bytes cannot be created, so the job never runs; the message checked names the
  // 8MiB size whatever size was requested.
  auto r = shell::run_on_context_thread<int>(
      "x", [] { return 1; }, std::size_t(1) << 62);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, shell::JoinFailure::NotStarted);
  EXPECT_NE(r.error().message.find("unable to create thread with 8MiB stack"), std::string::npos);
}

}  // namespace
