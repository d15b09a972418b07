#include "util/semantic_version.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <utility>

#include "util/gcc12_string_warnings.hpp"

namespace util {

namespace {

constexpr const char* kPartNames[] = {"major", "minor", "patch"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Dot-separated, non-empty identifiers; in a pre-release a purely numeric one has no leading zero.
std::expected<void, std::string> check_identifiers(std::string_view part, const char* what, bool numeric_rule) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return fail(std::string("empty identifier in ") + what);
    bool numeric = true;
    for (char c : id) {
      if (!is_identifier_char(c)) return fail(std::string("invalid character '") + c + "' in " + what);
      numeric = numeric && is_digit(c);
    }
    if (numeric_rule && numeric && id.size() > 1 && id[0] == '0')
      return fail(std::string("invalid leading zero in ") + what);
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

int sign(int c) { return (c > 0) - (c < 0); }

bool all_digits(std::string_view id) { return std::all_of(id.begin(), id.end(), is_digit); }

// The parser has checked both: non-empty, and a numeric one has no leading zero, so the longer is the larger.
int compare_identifiers(std::string_view x, std::string_view y) {
  const bool nx = all_digits(x), ny = all_digits(y);
  if (nx != ny) return nx ? -1 : 1;
  if (nx && x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
  return sign(x.compare(y));
}

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  if (text.empty()) return fail("empty text, expected a semantic version");
  SemanticVersion v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    std::string name = std::string(kPartNames[i]) + " version number";
    if (i > 0) {
      if (pos >= text.size()) return fail("unexpected end of input while parsing " + name);
      if (text[pos] != '.')
        return fail(std::string("unexpected character '") + text[pos] + "' after " + kPartNames[i - 1] +
                    " version number");
      ++pos;
    }
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) {
      if (pos >= text.size()) return fail("unexpected end of input while parsing " + name);
      return fail(std::string("unexpected character '") + text[pos] + "' while parsing " + name);
    }
    if (pos - start > 1 && text[start] == '0') return fail("invalid leading zero in " + name);
    auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + pos, *parts[i]);
    if (ec != std::errc() || ptr != text.data() + pos) return fail("value of " + name + " exceeds the maximum");
  }
  std::string_view rest = text.substr(pos);
  if (rest.empty()) return v;
  std::size_t plus = rest.find('+');
  if (rest[0] == '-') {
    std::string_view pre = rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1);
    if (auto r = check_identifiers(pre, "pre-release", true); !r) return std::unexpected(r.error());
    v.pre = std::string(pre);
  } else if (rest[0] != '+') {
    VORNA_GCC12_STRING_WARNINGS_BEGIN
    return fail(std::string("unexpected character '") + rest[0] + "' after patch version number");
    VORNA_GCC12_STRING_WARNINGS_END
  }
  if (plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (auto r = check_identifiers(build, "build metadata", false); !r) return std::unexpected(r.error());
    v.build = std::string(build);
  }
  return v;
}

int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : a.pre.empty() ? 1 : -1;
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    const std::size_t dx = x.find('.'), dy = y.find('.');
    if (int c = compare_identifiers(x.substr(0, dx), y.substr(0, dy))) return c;
    if (dx == std::string_view::npos || dy == std::string_view::npos)
      return dx == dy ? 0 : dx == std::string_view::npos ? -1 : 1;
    x.remove_prefix(dx + 1);
    y.remove_prefix(dy + 1);
  }
}

}  // namespace util
