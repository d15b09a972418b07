// Percent-decoding of query values and the Unicode text rules.
#include "lan_storage/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_lib::lan_storage;

TEST(PercentDecode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a+b%2Fc", "a b/c"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"x%", "x%"},
      {"%%41", "%A"},
      {"%+f", "% f"},
      {"%C3%A9", "\xc3\xa9"},
      {"%FF", "\xef\xbf\xbd"},
      {"%c3%a9", "\xc3\xa9"},
      {"", ""},
      {"plain", "plain"},
      {"%2B+", "+ "},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(UnicodeText, FullCaseMappings) {
  EXPECT_EQ(unicode_upper("stra\xc3\x9f"
                          "e"),
            "STRASSE");
  EXPECT_EQ(unicode_upper("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");
  EXPECT_EQ(unicode_lower("\xc4\xb0"), "i\xcc\x87");  // İ: i and a combining dot
  EXPECT_EQ(unicode_lower("NODE_MODULES"), "node_modules");
  EXPECT_EQ(unicode_lower("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");  // final sigma
  EXPECT_EQ(unicode_upper(""), "");
}

TEST(UnicodeText, TrimWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n a\n", "a"},
      {"\xe3\x80\x80x\xc2\xa0", "x"},      // ideographic space, no-break space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes stop the trim
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_white_space(in), out) << in;
}

TEST(FileNames, EachNameHasATextOfItsOwnAndComesBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},  // valid UTF-8 stays
      {"caf\xe9.txt", "caf\xee\xbf\xa9.txt"},  // Latin-1 é: U+EFE9
      {"\xff\xfe", "\xee\xbf\xbf\xee\xbf\xbe"},
      {"\x80", "\xee\xbe\x80"},                                  // U+EF80...
      {"\xee\xbe\x80", "\xee\xbf\xae\xee\xbe\xbe\xee\xbe\x80"},  // ...so a real U+EF80 goes byte by byte
      {"\xee\xbd\xbf", "\xee\xbd\xbf"},                          // U+EF7F is outside the range
      {"\xed\xa0\x80", "\xee\xbf\xad\xee\xbe\xa0\xee\xbe\x80"},  // an encoded surrogate is no UTF-8
      {"\xc3", "\xee\xbf\x83"},                                  // cut short
      {"a\xc3(b", "a\xee\xbf\x83(b"},
      {"\xf4\x90\x80\x80", "\xee\xbf\xb4\xee\xbe\x90\xee\xbe\x80\xee\xbe\x80"},  // past U+10FFFF
      {"", ""},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(name_text(bytes), text) << bytes;
    EXPECT_EQ(name_bytes(text), bytes) << bytes;
  }
}

}  // namespace
