#include "lib/start_args.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_lib;
using Args = std::vector<std::string>;

TEST(TrimQuotes, BothEndsAnyMixInsideKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"vorna://x\"", "vorna://x"}, {"'\"'vorna://x\"'", "vorna://x"}, {"a\"b", "a\"b"},
      {"\"\"''", ""},                 {"", ""},                          {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_quotes(in), out) << in;
}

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
  const Args args{"/usr/bin/vorna", "\"vorna://open?x=1\"", "vorna://", "Vorna://caps", "VORNA://caps",
                  "vorna:/", "vorna://a--jump", "xvorna://no"};
  EXPECT_EQ(first_start_urls(args), (Args{"vorna://open?x=1", "vorna://"}));
  EXPECT_EQ(second_start_urls(args), (Args{"vorna://open?x=1", "vorna://", "vorna://a--jump"}));
}

TEST(StartArgs, ListFormatEscapes) {
  EXPECT_EQ(format_args_list({}), "[]");
  EXPECT_EQ(format_args_list({"C:\\app.exe", "say \"hi\"", "tab\there", "nl\n", "bell\x07", "bad\xFF"}),
            "[\"C:\\\\app.exe\", \"say \\\"hi\\\"\", \"tab\\there\", \"nl\\n\", \"bell\\u{7}\", \"bad\xEF\xBF\xBD\"]");
}

}  // namespace
