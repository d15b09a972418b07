#pragma once
// Label patterns: a small glob matcher of our own, compiled once and matched against whole labels.
//
//   *        any run of characters, the empty run included
//   ?        exactly one character
//   [abc]    one character of the set; "a-z" is an inclusive range; "!" or "^" right after "[" negates;
//            "]" right after "[" (or after the negation) and "-" first or last in the set are literal
//   other    itself, case-sensitively; there is no escape character, "[*]" matches a literal "*"
//
// Characters are UTF-8 code points; a byte that is not valid UTF-8 stands for itself. An unclosed "[" and a
// reversed range ("[z-a]") fail to compile.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::config {

class GlobPattern {
 public:
  // The error is a human-readable text naming the pattern and the offending position.
  static std::expected<GlobPattern, std::string> compile(std::string_view source);

  // True when the whole label matches. Runs in O(pattern length x label length) at worst.
  bool matches(std::string_view label) const;

  const std::string& source() const { return source_; }

 private:
  enum class Kind : std::uint8_t { Literal, AnyOne, Set, Star };
  struct Token {
    Kind kind = Kind::Literal;
    char32_t ch = 0;          // Literal
    bool negated = false;     // Set
    std::uint32_t first = 0;  // Set: index into ranges_
    std::uint32_t count = 0;  // Set: number of ranges
  };

  GlobPattern() = default;
  bool token_matches(const Token& t, char32_t c) const;

  std::string source_;
  std::vector<Token> tokens_;
  std::vector<std::pair<char32_t, char32_t>> ranges_;  // inclusive, shared by all sets
  bool literal_ = false;                               // no wildcard at all
};

}  // namespace app_lib::config
