/*
 * Checks GlobPattern, which compiles label patterns and matches whole labels against them. A table
 * of pattern, label and outcome cases covers literal text, "*", "?", bracket sets with ranges and
 * negation, UTF-8 characters and non-UTF-8 bytes. Other tests check that a compiled pattern keeps
 * its source text, that malformed patterns fail with a message naming the byte offset, and that
 * many stars on a long label are matched in time that does not explode.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/glob.hpp"

namespace {

using app_lib::config::GlobPattern;

TEST(GlobPattern, MatchTable) {
  // The expected result is part of each case, so one loop checks matches and non-matches alike.
  struct Case {
    const char* pattern;
    std::string label;
    bool matches;
  } cases[] = {
      // Plain labels match only themselves, whole and case-sensitively.
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", " main", false},
      {"main", "", false},
      {"quick-dump", "quick-dump", true},
      {"quick-dump", "quick", false},
      {"quick-dump", "quick-dumP", false},
      {"", "", true},
      {"", "a", false},
      // Star: any run, the empty one included.
      {"*", "", true},
      {"*", "anything at all", true},
      {"main*", "main", true},
      {"main*", "main2", true},
      {"main*", "xmain", false},
      {"*-dump", "quick-dump", true},
      {"*-dump", "-dump", true},
      {"*-dump", "quick-dumpx", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "acb", false},
      {"a**b", "ab", true},
      {"*a*a*a*b", "aaab", true},
      {"*a*a*a*b", "aab", false},
      // Question mark: exactly one character; a multi-byte character counts as one.
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xC3\xA9", true},  // é
      {"??", "\xC3\xA9", false},
      {"m??n", "main", true},
      {"m??n", "man", false},
      // Sets, ranges and negation.
      {"[mM]ain", "Main", true},
      {"[mM]ain", "main", true},
      {"[mM]ain", "wain", false},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "win", false},
      {"win[0-9]", "win10", false},
      {"win[0-9a-f]", "winc", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[!a]", "", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[-a]", "-", true},
      {"[*?]", "*", true},
      {"[*?]", "x", false},
      {"[\xC3\xA9-\xC3\xAB]", "\xC3\xAA", true},  // ê within é-ë
      {"[\xC3\xA9-\xC3\xAB]", "e", false},
      // Bytes that are not UTF-8 stand for themselves.
      {"a\xFF", "a\xFF", true},
      {"a?", "a\xFF", true},
      {"a\xFF", "a\xFE", false},
  };
  // ASSERT ends the test at the first case whose pattern does not compile, printing compile's
  // error, since matches cannot run on a failed result.
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p.has_value()) << c.pattern << ": " << p.error();
    // The message quotes pattern and label, so a failing case can be found in the table by its
    // text.
    EXPECT_EQ(p->matches(c.label), c.matches) << "pattern \"" << c.pattern << "\" label \"" << c.label << "\"";
  }
}

TEST(GlobPattern, KeepsItsSourceText) {
  auto p = GlobPattern::compile("qu[i]ck-*");
  ASSERT_TRUE(p.has_value());
  // The text kept is the one given to compile, brackets included, not a rewritten form.
  EXPECT_EQ(p->source(), "qu[i]ck-*");
}

// The reported byte is where the fault starts: the opening "[" for an unclosed set, e.g. 2 in
// "ma[in", and the start of the range for a reversed one, 1 in "[z-a]". "[]" counts as unclosed
// because a "]" right after "[" is a member, as "[]]" in the match table shows.
TEST(GlobPattern, BadPatternsFailWithTheirPosition) {
  struct Case {
    const char* pattern;
    const char* error;
  } cases[] = {
      {"ma[in", "unclosed \"[\" at byte 2 of label pattern \"ma[in\""},
      {"[", "unclosed \"[\" at byte 0 of label pattern \"[\""},
      {"[]", "unclosed \"[\" at byte 0 of label pattern \"[]\""},
      {"x[!", "unclosed \"[\" at byte 1 of label pattern \"x[!\""},
      {"[a-", "unclosed \"[\" at byte 0 of label pattern \"[a-\""},
      {"[z-a]", "reversed character range at byte 1 of label pattern \"[z-a]\""},
  };
  for (const Case& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(p.has_value()) << c.pattern;
    EXPECT_EQ(p.error(), c.error);
  }
}

// The label holds no "b", so any placement of the eight a's fails and a backtracking matcher would
// try them all; appending "b" turns the same label into a match.
TEST(GlobPattern, ManyStarsOnALongLabelDoNotBacktrackExponentially) {
  // A backtracking matcher takes time exponential in the number of stars here; ours passes over the label
  // a few times at most.
  auto p = GlobPattern::compile("*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(p.has_value());
  const std::string label(20000, 'a');
  EXPECT_FALSE(p->matches(label));
  EXPECT_TRUE(p->matches(label + "b"));
}

}  // namespace
