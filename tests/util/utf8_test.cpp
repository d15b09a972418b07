#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte emoji
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\xAF", R + R},  // overlong: both bytes invalid on their own
      {"\xE2\x82", R},      // truncated 3-byte sequence is one subpart
      {"\xE2\x82"
       "x",
       R + "x"},
      {"\xED\xA0\x80", R + R + R},       // surrogate: ED is only valid with 80..9F
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},  // U+0800, the first code point that needs three bytes
      {"\xE0\x80\x80", R + R + R},       // overlong: E0 is only valid with A0..BF
      {"\xE0\x9F\xBF", R + R + R},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98", R},                  // truncated 4-byte
      {"\x80\x80", R + R},                  // lone continuation bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::from_utf8_lossy(c.in), c.out) << "input size " << c.in.size();
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

}  // namespace
