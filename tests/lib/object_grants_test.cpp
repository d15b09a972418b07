// The object facilities' table of calls (tests/shell/objects_cases.hpp) covers exactly what the windows are
// granted of image, menu, tray and resources, so a command granted later cannot go untested.
#include <gtest/gtest.h>

#include <set>

#include "config/command_grants.hpp"
#include "shell/objects_cases.hpp"

namespace {

TEST(ObjectGrants, TheCaseTableHasOneCallPerGrantedKey) {
  auto grants = app_lib::config::build_command_grants(app_lib::config::build_permission_catalog());
  ASSERT_TRUE(grants) << grants.error();
  std::set<std::string> granted, tabled;
  for (const auto& [key, list] : grants->allowed)
    for (const char* facility : {"plugin:image|", "plugin:menu|", "plugin:tray|", "plugin:resources|"})
      if (key.starts_with(facility)) granted.insert(key);
  for (const auto& c : objectstest::object_key_cases()) EXPECT_TRUE(tabled.insert(c.key).second) << c.key << " twice";
  EXPECT_EQ(tabled, granted);
  EXPECT_EQ(granted.size(), 40u);
}

}  // namespace
