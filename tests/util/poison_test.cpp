#include "util/poison.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(PoisonableMutex, ExceptionWhileHeldPoisonsAndGuardAllowsRecovery) {
  util::PoisonableMutex<int> m(1);
  EXPECT_THROW(
      {
        auto g = m.lock();
        ASSERT_TRUE(g.has_value());
        **g = 2;
        throw std::runtime_error("task failed");
      },
      std::runtime_error);
  EXPECT_TRUE(m.is_poisoned());

  auto again = m.lock();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "poisoned lock: another task failed inside");
  auto recovered = std::move(again.error()).into_inner();
  EXPECT_EQ(*recovered, 2);  // the half-done write is visible to whoever recovers
}

TEST(PoisonableMutex, NormalReleaseAndCaughtExceptionsInsideDoNotPoison) {
  util::PoisonableMutex<std::string> m;
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    try {
      throw std::runtime_error("handled");
    } catch (const std::exception&) {
    }
    (*g)->append("x");
  }
  EXPECT_FALSE(m.is_poisoned());
  // A guard taken while another exception is already unwinding (e.g. in a destructor) must not poison on a
  // normal release.
  struct Cleanup {
    util::PoisonableMutex<std::string>* m;
    ~Cleanup() {
      auto g = m->lock();
      if (g) (*g)->append("y");
    }
  };
  EXPECT_THROW(
      {
        Cleanup c{&m};
        throw std::runtime_error("outer");
      },
      std::runtime_error);
  EXPECT_FALSE(m.is_poisoned());
  EXPECT_EQ(**m.lock(), "xy");
}

TEST(PoisonableSharedMutex, WriterFailurePoisonsReadersAndWriters) {
  util::PoisonableSharedMutex<int> m(5);
  {
    auto r1 = m.read();
    auto r2 = m.read();  // readers share
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(**r1 + **r2, 10);
  }
  EXPECT_THROW(
      {
        auto w = m.write();
        **w = 6;
        throw std::logic_error("boom");
      },
      std::logic_error);
  EXPECT_FALSE(m.read().has_value());
  EXPECT_FALSE(m.write().has_value());
  m.clear_poison();
  auto r = m.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 6);
}

TEST(PoisonableSharedMutex, ReaderFailureDoesNotPoison) {
  util::PoisonableSharedMutex<int> m(1);
  EXPECT_THROW(
      {
        auto r = m.read();
        throw std::runtime_error("reader failed");
      },
      std::runtime_error);
  EXPECT_TRUE(m.write().has_value());
}

}  // namespace
