// The request pieces every server reads alike.
#include "net/http_text.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

using Parts = std::pair<std::string_view, std::string_view>;

// The target splits at its first '?' only, so "x=1?y" stays whole; the head ends at the first CR
// LF CR LF, and bare LF LF is not taken as its end.
TEST(HttpText, TargetSplitAtTheFirstQuestionMarkAndHeadAtTheFirstCrLfCrLf) {
  EXPECT_EQ(net::split_request_target("/api/mounts?x=1?y"), (Parts{"/api/mounts", "x=1?y"}));
  EXPECT_FALSE(net::split_request_target("/health"));
  EXPECT_EQ(net::split_head_body("a\r\n\r\nb\r\n\r\nc"), (Parts{"a", "b\r\n\r\nc"}));
  EXPECT_FALSE(net::split_head_body("a\n\nb"));
}

}  // namespace
