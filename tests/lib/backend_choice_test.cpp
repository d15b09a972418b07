/*
 * Checks how decide_backend combines the VORNA_BACKEND setting with the control-channel value. An
 * explicit backend wins, a control channel alone selects headless, and an unset or empty setting
 * leaves the choice to the display.
 */
#include "lib/backend_choice.hpp"

#include <gtest/gtest.h>

namespace {

using app_lib::BackendChoice;

TEST(BackendChoice, SettingForcesEitherElseTheDisplayDecides) {
  struct Case {
    const char* backend;
    const char* control;
    BackendChoice choice;
  } cases[] = {
      {nullptr, nullptr, BackendChoice::DesktopIfDisplay},
      {"", nullptr, BackendChoice::DesktopIfDisplay},
      {"gtk", nullptr, BackendChoice::Desktop},
      {"headless", nullptr, BackendChoice::Headless},
      {nullptr, "stdio", BackendChoice::Headless},  // the control channel drives the headless backend
      {"gtk", "stdio", BackendChoice::Desktop},
      {"", "", BackendChoice::DesktopIfDisplay},
  };
  for (const auto& c : cases) {
    auto got = app_lib::decide_backend(c.backend, c.control);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.choice) << (c.backend ? c.backend : "(unset)") << " / " << (c.control ? c.control : "(unset)");
  }
  // Matching is exact, so case differences and trailing spaces are rejected, with the value quoted
  // in the error message.
  for (const char* wrong : {"GTK", "qt", "gtk "}) {
    auto got = app_lib::decide_backend(wrong, nullptr);
    ASSERT_FALSE(got) << wrong;
    EXPECT_EQ(got.error(), "VORNA_BACKEND must be gtk or headless, not \"" + std::string(wrong) + "\"");
  }
}

}  // namespace
