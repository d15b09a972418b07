#include <gtest/gtest.h>

#include <array>
#include <set>

#include "support/fake_random.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"

namespace {

using testsupport::CountingRandom;
using testsupport::FailingRandom;

using namespace std::chrono;
using namespace std::chrono_literals;

// The manual source tests use lives in tests/support (on the runtime); here the readings need only a wall time.
struct WallClock final : util::Clock {
  system_clock::time_point wall;
  system_clock::time_point system_now() const override { return wall; }
  steady_clock::time_point steady_now() const override { return steady_clock::time_point(2500ms); }
};

TEST(Clock, UnixReadingsAndTheYearsBefore1970) {
  WallClock clock;
  clock.wall = system_clock::time_point(milliseconds(1'700'000'000'123));
  EXPECT_EQ(util::unix_now(clock), 1'700'000'000u);
  EXPECT_EQ(util::unix_millis(clock), 1'700'000'000'123u);

  clock.wall = system_clock::time_point(-seconds(5));
  EXPECT_EQ(util::unix_now(clock), 0u);
  EXPECT_EQ(util::unix_millis(clock), 0u);
  EXPECT_EQ(util::steady_seconds(clock), 2u);
}

TEST(Random, SystemGeneratorFillsAndBoundsHold) {
  std::array<std::byte, 64> a{}, b{};
  ASSERT_TRUE(util::system_random().fill(a));
  ASSERT_TRUE(util::system_random().fill(b));
  EXPECT_NE(a, b);
  for (int i = 0; i < 1000; ++i) {
    auto v = util::system_random().below(10);
    ASSERT_TRUE(v);
    EXPECT_LT(*v, 10u);
  }
  EXPECT_FALSE(util::system_random().below(0));
}

TEST(Random, NextU64TakesAllEightBytes) {
  // Bytes 01 02 ... 08: a value built from fewer bytes would lose its high half (nonces of 32 bits).
  class Sequence final : public util::Random {
   public:
    std::expected<void, std::string> fill(std::span<std::byte> out) override {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i + 1);
      return {};
    }
  } sequence;
  EXPECT_EQ(sequence.next_u64().value(), 0x0807060504030201ULL);
}

TEST(Random, FailureIsReportedNotReplaced) {
  FailingRandom r;
  auto v = r.next_u64();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "no entropy");
}

}  // namespace
