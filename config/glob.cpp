#include "config/glob.hpp"

#include <algorithm>

namespace app_lib::config {
namespace {

// Invalid bytes map above the code-point range, so each one only ever equals itself.
constexpr char32_t kRawByteBase = 0x110000;

// Decodes one character at `pos` and advances `pos`.
char32_t next_char(std::string_view s, std::size_t& pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  }
  if (len == 0 || pos + len > s.size()) {
    ++pos;
    return kRawByteBase + b0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kRawByteBase + b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  const bool valid = len == 2 || (len == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                     (len == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
  if (!valid) {
    ++pos;
    return kRawByteBase + b0;
  }
  pos += len;
  return cp;
}

std::string describe(std::string_view source, std::size_t byte_pos, std::string_view what) {
  std::string text(what);
  text += " at byte ";
  text += std::to_string(byte_pos);
  text += " of label pattern \"";
  text += source;
  text += '"';
  return text;
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view source) {
  GlobPattern p;
  p.source_ = std::string(source);
  std::size_t pos = 0;
  while (pos < source.size()) {
    std::size_t start = pos;
    char32_t c = next_char(source, pos);
    if (c == U'*') {
      // A run of stars means the same as one.
      if (p.tokens_.empty() || p.tokens_.back().kind != Kind::Star) p.tokens_.push_back(Token{Kind::Star});
      continue;
    }
    if (c == U'?') {
      p.tokens_.push_back(Token{Kind::AnyOne});
      continue;
    }
    if (c != U'[') {
      p.tokens_.push_back(Token{Kind::Literal, c});
      continue;
    }
    Token set{Kind::Set};
    set.first = static_cast<std::uint32_t>(p.ranges_.size());
    if (pos < source.size() && (source[pos] == '!' || source[pos] == '^')) {
      set.negated = true;
      ++pos;
    }
    bool closed = false;
    bool first = true;
    while (pos < source.size()) {
      std::size_t item_pos = pos;
      char32_t lo = next_char(source, pos);
      if (lo == U']' && !first) {
        closed = true;
        break;
      }
      first = false;
      char32_t hi = lo;
      // "-" makes a range unless it is the last character before "]".
      if (pos + 1 < source.size() && source[pos] == '-' && source[pos + 1] != ']') {
        ++pos;
        hi = next_char(source, pos);
        if (hi < lo) return std::unexpected(describe(source, item_pos, "reversed character range"));
      }
      p.ranges_.emplace_back(lo, hi);
    }
    if (!closed) return std::unexpected(describe(source, start, "unclosed \"[\""));
    set.count = static_cast<std::uint32_t>(p.ranges_.size() - set.first);
    p.tokens_.push_back(set);
  }
  p.literal_ = std::ranges::all_of(p.tokens_, [](const Token& t) { return t.kind == Kind::Literal; });
  return p;
}

bool GlobPattern::token_matches(const Token& t, char32_t c) const {
  switch (t.kind) {
    case Kind::Literal: return t.ch == c;
    case Kind::AnyOne: return true;
    case Kind::Set: {
      bool in = false;
      for (std::uint32_t i = t.first; i < t.first + t.count && !in; ++i)
        in = ranges_[i].first <= c && c <= ranges_[i].second;
      return in != t.negated;
    }
    case Kind::Star: break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view label) const {
  // Decoding maps distinct byte strings to distinct character strings, so a pattern without wildcards
  // matches exactly its own bytes.
  if (literal_) return label == source_;
  const std::size_t m = tokens_.size();
  // Every token but the star consumes exactly one character, so on a mismatch it is enough to let the most
  // recent star swallow one more character: earlier stars never need to be revisited.
  std::size_t p = 0, s = 0;  // s and resume are byte offsets into the label
  std::size_t star = m, resume = 0;
  while (s < label.size()) {
    std::size_t after = s;
    const char32_t c = next_char(label, after);
    if (p < m && tokens_[p].kind == Kind::Star) {
      star = p++;
      resume = s;
    } else if (p < m && token_matches(tokens_[p], c)) {
      ++p;
      s = after;
    } else if (star != m) {
      p = star + 1;
      next_char(label, resume);
      s = resume;
    } else {
      return false;
    }
  }
  while (p < m && tokens_[p].kind == Kind::Star) ++p;
  return p == m;
}

}  // namespace app_lib::config
