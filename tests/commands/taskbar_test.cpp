#include "commands/taskbar.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "shell/harness.hpp"
#include "support/platform/fake_taskbar.hpp"
#include "support/temp_dir.hpp"

namespace app_lib::commands {
namespace {

using shelltest::Harness;
using Lines = std::vector<std::string>;
using Steps = std::vector<std::string>;

const std::filesystem::path kResources = VORNA_RESOURCE_DIR;
const platform::BadgeIcon kOldBadge{"/earlier/badge_3.ico", 16, 16, 3};

shell::Context only_quick_dump() {
  shell::Context c = shelltest::two_windows();
  c.windows = {shelltest::window("quick-dump")};
  return c;
}

// The windows are made by the loop's first task; the sync waits for it.
void start(Harness& h, shell::Context context) {
  h.start(shell::Builder{}, std::move(context));
  h.sync();
}

struct Outcome {
  Lines printed;
  Steps steps;
  std::optional<platform::BadgeIcon> overlay;
};

Outcome badge(
    const shell::App& app, std::uint32_t count, testsupport::FakeTaskbar& taskbar,
    const ResourceDirFn& resources = [] { return std::expected<std::filesystem::path, std::string>(kResources); }) {
  Outcome out;
  taskbar.set_overlay("main", kOldBadge);
  set_taskbar_badge(app, count, taskbar, resources, [&](std::string_view line) { out.printed.emplace_back(line); });
  out.steps = taskbar.steps();
  out.overlay = taskbar.overlay("main");
  return out;
}

const Steps kShown = {"com_initialize",   "create_taskbar_list", "init_taskbar_list",    "load_icon",
                      "set_overlay_icon", "destroy_icon",        "release_taskbar_list", "com_uninitialize"};
const Steps kCleared = {"com_initialize",   "create_taskbar_list",  "init_taskbar_list",
                        "set_overlay_icon", "release_taskbar_list", "com_uninitialize"};

class TaskbarBadge : public ::testing::Test {
 protected:
  void SetUp() override { start(h, shelltest::two_windows()); }
  Harness h;
  testsupport::FakeTaskbar taskbar;
};

TEST_F(TaskbarBadge, CountZeroClearsTheOverlay) {
  const auto out = badge(*h.app, 0, taskbar);
  EXPECT_EQ(out.printed, Lines{"Taskbar Badge cleared"});
  EXPECT_EQ(out.steps, kCleared);
  EXPECT_FALSE(out.overlay);
}

TEST_F(TaskbarBadge, CountsAbove99ShowBadge99ButPrintTheCountAsAsked) {
  for (const std::uint32_t count : {1u, 99u, 150u, 4294967295u}) {
    testsupport::FakeTaskbar fresh;
    const auto out = badge(*h.app, count, fresh);
    EXPECT_EQ(out.printed, Lines{"Taskbar Badge requested with count " + std::to_string(count)});
    EXPECT_EQ(out.steps, kShown) << count;
    const auto file = "badge_" + std::to_string(std::min(count, 99u)) + ".ico";
    EXPECT_EQ(out.overlay, (platform::BadgeIcon{kResources / "icons" / "badges" / file, 16, 16, std::min(count, 99u)}))
        << count;
  }
}

TEST_F(TaskbarBadge, AMissingOrBadIconRemovesTheOverlayAndPrintsOnlyTheRequest) {
  testsupport::TempDir resources;
  std::filesystem::create_directories(resources / "icons" / "badges");
  std::ofstream(resources / "icons" / "badges" / "badge_8.ico") << "not an icon";
  const ResourceDirFn dir = [&] { return std::expected<std::filesystem::path, std::string>(resources.path()); };

  auto out = badge(*h.app, 7, taskbar, dir);  // no badge_7.ico: not even loaded
  EXPECT_EQ(out.printed, Lines{"Taskbar Badge requested with count 7"});
  EXPECT_EQ(out.steps, kCleared);
  EXPECT_FALSE(out.overlay);

  testsupport::FakeTaskbar second;
  out = badge(*h.app, 8, second, dir);  // there, but refused by the loader
  EXPECT_EQ(out.printed, Lines{"Taskbar Badge requested with count 8"});
  EXPECT_EQ(out.steps, (Steps{"com_initialize", "create_taskbar_list", "init_taskbar_list", "load_icon",
                              "set_overlay_icon", "release_taskbar_list", "com_uninitialize"}));
  EXPECT_FALSE(out.overlay);

  testsupport::FakeTaskbar third;
  third.fail("load_icon");
  out = badge(*h.app, 5, third);
  EXPECT_EQ(out.printed, Lines{"Taskbar Badge requested with count 5"});
  EXPECT_FALSE(out.overlay);
}

TEST_F(TaskbarBadge, AResourceFolderFailureLeavesTheOverlayAsItWas) {
  const auto out = badge(*h.app, 4, taskbar, [] {
    return std::expected<std::filesystem::path, std::string>(std::unexpect, "no executable path");
  });
  EXPECT_EQ(out.printed, (Lines{"Taskbar Badge requested with count 4",
                                "[Vorna] resource_dir() failed, cannot load badge icon: no executable path"}));
  EXPECT_EQ(out.steps, (Steps{"com_initialize", "create_taskbar_list", "init_taskbar_list", "release_taskbar_list",
                              "com_uninitialize"}));
  EXPECT_EQ(out.overlay, kOldBadge);
}

TEST_F(TaskbarBadge, ARefusedOverlayIsPrintedAndTheIconStillDestroyed) {
  taskbar.fail("set_overlay_icon");
  const auto out = badge(*h.app, 2, taskbar);
  EXPECT_EQ(out.printed,
            (Lines{"Taskbar Badge requested with count 2", "SetOverlayIcon failed: set_overlay_icon failed"}));
  EXPECT_EQ(out.steps, kShown);
  EXPECT_EQ(out.overlay, kOldBadge);
}

TEST_F(TaskbarBadge, SilentEndsAndTheInitialisePairing) {
  taskbar.fail("create_taskbar_list");
  auto out = badge(*h.app, 3, taskbar);
  EXPECT_EQ(out.printed, Lines{});
  EXPECT_EQ(out.steps, (Steps{"com_initialize", "create_taskbar_list", "com_uninitialize"}));
  EXPECT_EQ(out.overlay, kOldBadge);

  testsupport::FakeTaskbar init_fails;
  init_fails.fail("init_taskbar_list");
  out = badge(*h.app, 3, init_fails);
  EXPECT_EQ(out.steps, kShown);
  EXPECT_EQ(out.overlay->path.filename(), "badge_3.ico");

  testsupport::FakeTaskbar com_fails;
  com_fails.fail("com_initialize");
  out = badge(*h.app, 0, com_fails);
  EXPECT_EQ(out.steps, (Steps{"com_initialize", "create_taskbar_list", "init_taskbar_list", "set_overlay_icon",
                              "release_taskbar_list"}));
}

TEST(TaskbarBadgeWithoutMain, PrintsNothingAndChangesNothing) {
  Harness h;
  start(h, only_quick_dump());
  testsupport::FakeTaskbar taskbar;
  const auto out = badge(*h.app, 5, taskbar);
  EXPECT_EQ(out.printed, Lines{});
  EXPECT_EQ(out.steps, (Steps{"com_initialize", "com_uninitialize"}));
  EXPECT_EQ(out.overlay, kOldBadge);
}

// On Linux the overlay is the window's badge count, which the desktop backend puts on the dock.
TEST(TaskbarBadgeOnThisSystem, ShowsTheCountOnTheWindowAndPrintsToStandardOutput) {
  Harness h;
  start(h, shelltest::two_windows());
  testing::internal::CaptureStdout();
  set_taskbar_badge(*h.app, 150);
  const auto most = h.backend->window("main")->badge_count;
  set_taskbar_badge(*h.app, 12);
  const auto shown = h.backend->window("main")->badge_count;
  set_taskbar_badge(*h.app, 0);
  const auto cleared = h.backend->window("main")->badge_count;
  h.hooks().fail("main:set_badge_count", "no dock here");
  set_taskbar_badge(*h.app, 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Taskbar Badge requested with count 150\nTaskbar Badge requested with count 12\nTaskbar Badge cleared\n"
            "Taskbar Badge requested with count 5\nSetOverlayIcon failed: no dock here\n");
  EXPECT_EQ(most, 99u);
  EXPECT_EQ(shown, 12u);
  EXPECT_EQ(cleared, std::nullopt);
  EXPECT_EQ(h.backend->window("main")->badge_count, std::nullopt);
  EXPECT_EQ(h.backend->window("quick-dump")->badge_count, std::nullopt);
}

TEST(ShippedBadges, All99LoadAt16Pixels) {
  for (std::uint32_t n = 1; n <= 99; ++n) {
    const auto icon = platform::load_badge_icon(badge_icon_path(kResources, n));
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_EQ(icon->width, 16u);
    EXPECT_EQ(icon->height, 16u);
  }
}

TEST(TaskbarProgress, StateNamesAndPercentages) {
  Harness h;
  start(h, shelltest::two_windows());
  const struct {
    const char* state;
    std::uint64_t progress;
    shell::ProgressState shown;
    std::uint64_t value;
  } cases[] = {
      {"normal", 40, shell::ProgressState::Normal, 40},
      {"normal", 250, shell::ProgressState::Normal, 100},
      {"indeterminate", 0, shell::ProgressState::Indeterminate, 0},
      {"paused", 100, shell::ProgressState::Paused, 100},
      {"error", 18446744073709551615u, shell::ProgressState::Error, 100},
      {"Normal", 50, shell::ProgressState::None, 50},
      {"", 50, shell::ProgressState::None, 50},
      {"none", 0, shell::ProgressState::None, 0},
  };
  for (const auto& c : cases) {
    set_taskbar_progress(*h.app, c.progress, c.state);
    const auto w = h.backend->window("main");
    EXPECT_EQ(w->progress_state, c.shown) << c.state;
    EXPECT_EQ(w->progress, c.value) << c.state;
  }

  // A refused window operation is dropped.
  h.hooks().fail("main:set_progress_bar", "no taskbar");
  set_taskbar_progress(*h.app, 10, "paused");
  EXPECT_EQ(h.backend->window("main")->progress_state, shell::ProgressState::None);
}

TEST(TaskbarProgressWithoutMain, DoesNothing) {
  Harness h;
  start(h, only_quick_dump());
  set_taskbar_progress(*h.app, 10, "normal");
  EXPECT_EQ(h.backend->window("quick-dump")->progress_state, shell::ProgressState::None);
  EXPECT_EQ(h.backend->window("quick-dump")->ops, std::vector<std::string>{});
}

}  // namespace
}  // namespace app_lib::commands
