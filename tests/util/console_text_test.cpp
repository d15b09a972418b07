#include "util/console_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

bool has_raw_control(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
  }
  return false;
}

// A console line's JSON means what the dump meant; only how DEL and C1 controls are written changes.
TEST(ConsoleText, JsonOnAConsoleLineHoldsTheSameValueAndNoRawControl) {
  const nlohmann::json value = {{"link",
                                 "vorna://x\xC2\x9B"
                                 "2J\x7F\xC2\x9D"
                                 "0;t\x07\xC2\x85"},
                                {"keep", {"\xC3\xA9\xC2\xA0", "\n", 7}}};
  const std::string line = util::dump_json_for_console(value);
  EXPECT_FALSE(has_raw_control(line)) << line;
  EXPECT_EQ(nlohmann::json::parse(line), value);
  EXPECT_NE(line.find("\\u009b2J\\u007f\\u009d0;t\\u0007\\u0085"), std::string::npos) << line;
  EXPECT_NE(line.find("\xC3\xA9\xC2\xA0"), std::string::npos) << "printable text stays as it is";
  EXPECT_EQ(util::json_for_console("[\"plain\"]"), "[\"plain\"]");
}

}  // namespace
