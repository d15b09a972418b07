#include "util/home_folder.hpp"

#include <gtest/gtest.h>

namespace {

TEST(HomeFolder, AnAbsoluteHomeElseThePasswordDatabase) {
  struct Case {
    const char* home;
    std::optional<std::string> password_database;
    std::string expected;
  };
  const Case cases[] = {
      {"/home/ada", "/srv/ada", "/home/ada"},
      {"/home/ada/./notes/..", "/srv/ada", "/home/ada"},
      {nullptr, "/srv/ada", "/srv/ada"},
      {"", "/srv/ada", "/srv/ada"},
      {"relative/home", "/srv/ada", "/srv/ada"},  // would land below the working folder
      {"~", "/srv/ada", "/srv/ada"},
      {nullptr, std::nullopt, ""},
      {nullptr, "", ""},
      {nullptr, "not/absolute", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " / " + c.password_database.value_or("(none)"));
    EXPECT_EQ(util::home_folder(c.home, [&] { return c.password_database; }).string(), c.expected);
  }
}

TEST(HomeFolder, ThePasswordDatabaseKnowsThisUser) {
  auto home = util::password_database_home();
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->starts_with('/')) << *home;
}

}  // namespace
