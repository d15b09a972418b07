/*
 * Checks that shell::Result compares by held value or by error text, against plain values,
 * std::unexpected and std::expected in either order, and that it converts, assigns and
 * default-constructs.
 */
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "shell/types.hpp"

namespace {

using shell::Result;

Result<int> three() { return 3; }
Result<int> failed(std::string why) { return shell::error(std::move(why)); }
std::expected<int, std::string> plain(int v) { return v; }

// Results are compared in tests and in code: by value or by error text, from either side.
TEST(Result, ComparesByValueOrError) {
  EXPECT_EQ(three(), three());
  // A value never equals an error, even one whose text reads "3".
  EXPECT_NE(three(), failed("3"));
  EXPECT_EQ(failed("gone"), failed("gone"));
  EXPECT_NE(failed("gone"), failed("lost"));
  EXPECT_EQ(three(), 3);
  EXPECT_NE(three(), 4);
  EXPECT_EQ(failed("gone"), std::unexpected(std::string("gone")));
  EXPECT_NE(three(), std::unexpected(std::string("3")));
  EXPECT_EQ(three(), plain(3));
  EXPECT_EQ(plain(3), three());
  EXPECT_NE(plain(4), three());
  // Two Results with no template argument compare equal; one holding an error differs.
  EXPECT_EQ(Result<>(), Result<>());
  EXPECT_NE(Result<>(), Result<>(shell::error("x")));
}

TEST(Result, TakesAPlainExpectedAndAssignments) {
  Result<int> r = plain(5);
  EXPECT_EQ(r, 5);
  r = shell::error("no");
  EXPECT_EQ(r, std::unexpected(std::string("no")));
  r = 7;
  EXPECT_EQ(r, 7);
  // Results convert across value types: the int 3 becomes the long 3.
  Result<long> widened = three();
  EXPECT_EQ(widened, 3L);
  EXPECT_TRUE(Result<std::string>{}.has_value()) << "a default Result holds a default value";
}

}  // namespace
