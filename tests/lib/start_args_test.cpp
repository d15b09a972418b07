/*
 * Table-driven checks of the start-argument helpers: stripping quotes, finding the jump action,
 * picking the URLs of a first and a second start, and printing an argument list with escapes.
 */
#include "lib/start_args.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_lib;
using Args = std::vector<std::string>;

// Quotes of either kind are stripped from both ends in any mix, so a value made only of quotes
// becomes empty, while a quote inside the text stays.
TEST(TrimQuotes, BothEndsAnyMixInsideKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"vorna://x\"", "vorna://x"},
      {"'\"'vorna://x\"'", "vorna://x"},
      {"a\"b", "a\"b"},
      {"\"\"''", ""},
      {"", ""},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_quotes(in), out) << in;
}

// An action is found only with the exact lowercase "--jump" present, wherever it stands; a switch
// with no action, an action with no switch, or any capital letter gives nothing, and "pause" then
// "play" gives Play.
TEST(StartArgs, JumpSwitchRules) {
  const std::pair<Args, std::optional<JumpAction>> cases[] = {
      {{"vorna", "play", "--jump"}, JumpAction::Play},
      {{"vorna", "--jump", "pause", "play"}, JumpAction::Play},
      {{"vorna", "--jump", "pause"}, JumpAction::Pause},
      {{"vorna", "--jump"}, std::nullopt},
      {{"vorna", "play"}, std::nullopt},
      {{"vorna", "--Jump", "play"}, std::nullopt},
      {{"vorna", "--jump", "Play"}, std::nullopt},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(find_jump_action(args), want);
}

TEST(StartArgs, UrlRulesOfFirstAndSecondStart) {
  const Args args{"/usr/bin/vorna", "\"vorna://open?x=1\"", "vorna://",   "Vorna://caps", "VORNA://caps",
                  "vorna:/",        "vorna://a--jump",      "xvorna://no"};
  EXPECT_EQ(first_start_urls(args), (Args{"vorna://open?x=1", "vorna://"}));
  // Only a second start keeps the URL that contains "--jump".
  EXPECT_EQ(second_start_urls(args), (Args{"vorna://open?x=1", "vorna://", "vorna://a--jump"}));
}

TEST(StartArgs, ListFormatEscapes) {
  EXPECT_EQ(format_args_list({}), "[]");
  EXPECT_EQ(format_args_list({"C:\\app.exe", "say \"hi\"", "tab\there", "nl\n", "bell\x07", "bad\xFF"}),
            "[\"C:\\\\app.exe\", \"say \\\"hi\\\"\", \"tab\\there\", \"nl\\n\", \"bell\\u{7}\", \"bad\xEF\xBF\xBD\"]");
  // A terminal acts on C1 controls (CSI, OSC) as on ESC sequences; DEL too is no text. U+00A0 and on are.
  EXPECT_EQ(format_args_list({"vorna://x\xC2\x9B"
                              "2J\x7F\xC2\x9D"
                              "0;t\xC2\x80\xC2\x9F\xC2\xA0\xC3\xA9"}),
            "[\"vorna://x\\u{9b}2J\\u{7f}\\u{9d}0;t\\u{80}\\u{9f}\xC2\xA0\xC3\xA9\"]");
}

}  // namespace
