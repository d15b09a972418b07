/*
 * Tests the pure helpers behind the launcher-entry badge. launcher_entry_properties maps a
 * DockState (count, progress state, percent) to the properties sent, the URI and object path come
 * from a desktop file name, and SendPacer decides whether a change goes out now or after a timer.
 * The pacer test plays that timer itself, calling disarmed and then sent when the timer's time
 * comes.
 */
#include "shell/launcher_entry.hpp"

#include <gtest/gtest.h>

#include "shell/context.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace shell {
namespace {

// Progress is a percent: 40 becomes 0.4, and 250 or the largest 64-bit value is held at 1.0. A
// missing count shows as 0 with its flag false, None drops everything, and Error also sets the
// last field.
TEST(LauncherEntry, WhatTheDockIsToldForEachState) {
  using P = LauncherEntryProperties;
  const struct {
    DockState state;
    P shown;
  } cases[] = {
      {{}, {}},
      {{5, ProgressState::Normal, 40}, {5, true, 0.4, true, false}},
      {{0, ProgressState::None, 40}, {}},
      {{99, ProgressState::Normal, 250}, {99, true, 1.0, true, false}},
      {{std::nullopt, ProgressState::Paused, 70}, {0, false, 0.7, true, false}},
      {{std::nullopt, ProgressState::Indeterminate, 0}, {0, false, 0.0, true, false}},
      {{3, ProgressState::Error, 18446744073709551615u}, {3, true, 1.0, true, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launcher_entry_properties(c.state), c.shown)
        << static_cast<int>(c.state.progress_state) << " " << c.state.progress;
}

TEST(LauncherEntry, TheEntryIsKnownByItsDesktopFile) {
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  EXPECT_EQ(launcher_entry_uri(desktop_entry_name("com.vorna.app")), "application://com.vorna.app.desktop");
  VORNA_GCC12_STRING_WARNINGS_END
  const std::string path = launcher_entry_path("application://com.vorna.app.desktop");
  // The prefix is 35 characters long, so the find from index 35 checks that only digits follow it.
  EXPECT_TRUE(path.starts_with("/com/canonical/unity/launcherentry/")) << path;
  EXPECT_EQ(path.find_first_not_of("0123456789", 35), std::string::npos) << path;
  EXPECT_NE(path, launcher_entry_path("application://other.desktop"));
}

// 1,000 changes a second cost four sends, the last change always among them.
TEST(LauncherEntry, BurstsOfChangesGoOutAFewTimesASecond) {
  using namespace std::chrono_literals;
  // Pacing at 250 ms from an hour past the clock's epoch, so no time in the loop sits at the epoch
  // itself.
  SendPacer pacer(250ms);
  const auto t0 = SendPacer::Clock::time_point{} + 1h;
  int sends = 0;
  std::optional<SendPacer::Clock::time_point> due;
  for (int ms = 0; ms < 1000; ++ms) {
    const auto now = t0 + std::chrono::milliseconds(ms);
    // The test plays the timer: when its time is reached it disarms the pacer and counts a send
    // before the change of that millisecond is judged.
    if (due && now >= *due) {  // the armed timer fires
      pacer.disarmed();
      pacer.sent(now);
      ++sends;
      due.reset();
    }
    const auto d = pacer.changed(now);
    if (d.step == SendPacer::Step::SendNow) {
      pacer.sent(now);
      ++sends;
    } else if (d.step == SendPacer::Step::ArmTimer) {
      ASSERT_FALSE(due) << "one timer at a time";
      due = now + d.delay;
    }
  }
  // Trace: the change at 0 ms goes out now, later changes arm a timer for 250, and each firing at
  // 250, 500 and 750 is followed by a change that arms the next, so there are four sends and one
  // left pending for 1000.
  EXPECT_EQ(sends, 4);
  ASSERT_TRUE(due) << "the burst's last change is still to go out";
  EXPECT_EQ(*due, t0 + 1000ms);
  // A change after a quiet spell goes out at once.
  pacer.disarmed();
  pacer.sent(*due);
  EXPECT_EQ(pacer.changed(*due + 250ms).step, SendPacer::Step::SendNow);
}

}  // namespace
}  // namespace shell
