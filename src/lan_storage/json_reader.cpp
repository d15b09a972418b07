/*
 * Reads JSON by walking one index through a borrowed text, so values are checked and decoded in
 * place rather than built into a tree. read_json_record and read_json_array drive the walk,
 * handing each value to a JsonField callback or an element function that leaves the index just
 * past it, while members no field names go through skip_value. Each container is entered through
 * enter with the count of containers around it, so the depth cap applies before its bracket is
 * consumed. Faults are strings whose line and column come from the bytes consumed so far.
 */
#include "lan_storage/json_reader.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "util/gcc12_string_warnings.hpp"

namespace app_lib::lan_storage {

namespace {

using Fault = std::unexpected<std::string>;

// Encodes a code point in one to four bytes: U+00E9 gives 0xC3 (0xC0 | 0xE9 >> 6), then 0xA9 (0x80
// | 0xE9 & 0x3F). Callers pass at most 0x10FFFF, the largest a surrogate pair yields.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

void JsonReader::skip_ws() {
  while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
}

bool JsonReader::eat(char c) {
  if (at_end() || s_[i_] != c) return false;
  ++i_;
  return true;
}

std::string JsonReader::fault(std::string_view message) const {
  const std::string_view read = s_.substr(0, i_);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const std::size_t last_break = read.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? read.size() : read.size() - last_break - 1;
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

JsonReader::Result JsonReader::enter(std::size_t depth) const {
  // Depth counts from 1 for the outermost container: with max_depth 2, "[[1]]" passes and
  // "[[[1]]]" fails at its third bracket.
  if (depth > max_depth_) return Fault(fault("recursion limit exceeded"));
  return {};
}

JsonReader::Result JsonReader::string(std::string* out) {
  if (!eat('"')) return Fault(fault(type_fault("a string")));
  for (;;) {
    if (at_end()) return Fault(fault("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '"') {
      ++i_;
      return {};
    }
    // Raw bytes below 0x20 must be escaped in JSON, so they are faults; bytes from 0x80 up are
    // copied as they stand.
    if (c < 0x20) return Fault(fault("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c != '\\') {
      // Plain bytes run up to the next quote, escape or control character.
      std::size_t end = i_ + 1;
      while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' && static_cast<unsigned char>(s_[end]) >= 0x20) ++end;
      if (out) out->append(s_.substr(i_, end - i_));
      i_ = end;
      continue;
    }
    ++i_;
    if (at_end()) return Fault(fault("EOF while parsing a string"));
    const char e = s_[i_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return Fault(fault("invalid escape"));
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    auto unit = hex4();
    if (!unit) return Fault(unit.error());
    std::uint32_t cp = *unit;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return Fault(fault("lone trailing surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!(eat('\\') && eat('u'))) return Fault(fault("lone leading surrogate in hex escape"));
      auto low = hex4();
      if (!low) return Fault(low.error());
      if (*low < 0xDC00 || *low > 0xDFFF) return Fault(fault("lone leading surrogate in hex escape"));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

JsonReader::Result JsonReader::skip_value(std::size_t depth) {
  std::vector<char> open;  // '{' or '[' for each container entered here
  for (;;) {
    // A value starts here.
    skip_ws();
    const char c = peek();
    if (c == '{' || c == '[') {
      // The depth counts the containers outside this call plus those on the stack: a third array
      // opened inside a value skipped at depth 2 is checked as depth 5.
      if (auto deeper = enter(depth + open.size() + 1); !deeper) return deeper;
      ++i_;
      open.push_back(c);
      skip_ws();
      // An empty container closes at once and drops to the closing loop as a finished value;
      // otherwise an object reads its first name, and the loop goes back to read a value.
      if (eat(c == '{' ? '}' : ']')) {
        open.pop_back();
      } else {
        if (c == '{') {
          if (auto k = member_name(nullptr); !k) return k;
        }
        continue;
      }
    } else if (auto v = scalar(); !v) {
      return v;
    }
    // A value ended: close what is complete, or move to the next element or member.
    for (;;) {
      // The stack empties only once the value that started this call is complete, and the index is
      // left just past it.
      if (open.empty()) return {};
      skip_ws();
      if (eat(',')) {
        if (open.back() == '{') {
          if (auto k = member_name(nullptr); !k) return k;
        }
        // A comma sends the outer loop to read the next value, so a trailing comma as in "[1,]"
        // faults there with "expected value".
        break;
      }
      if (!eat(open.back() == '{' ? '}' : ']'))
        return Fault(fault(at_end() ? "EOF while parsing a value" : "expected `,` or a closing bracket"));
      open.pop_back();
    }
  }
}

JsonReader::Result JsonReader::member_name(std::string* name) {
  skip_ws();
  if (peek() != '"') return Fault(fault(at_end() ? "EOF while parsing an object" : "key must be a string"));
  if (auto r = string(name); !r) return r;
  skip_ws();
  if (!eat(':')) return Fault(fault("expected `:`"));
  return {};
}

JsonReader::Result JsonReader::unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view type) {
  skip_ws();
  const char c = peek();
  if (c != '-' && !(c >= '0' && c <= '9')) return Fault(fault(type_fault(type)));
  const std::size_t start = i_;
  // number() checks the grammar first, so text is well formed; it stops after a leading 0, so "01"
  // yields 0 and leaves the 1 for the caller's next check.
  if (auto n = number(); !n) return n;
  const std::string_view text = s_.substr(start, i_ - start);
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  const std::string shown = "`" + std::string(text) + "`, expected " + std::string(type);
  VORNA_GCC12_STRING_WARNINGS_END
  if (text.find_first_of(".eE") != std::string_view::npos) return Fault(fault("invalid type: floating point " + shown));
  if (text.starts_with('-')) return Fault(fault("invalid value: integer " + shown));
  std::uint64_t value = 0;
  for (char d : text) {
    const auto digit = static_cast<std::uint64_t>(d - '0');
    // Overflow is tested before multiplying: with max 255, value 25 takes digit 5 (25 <= (255 - 5)
    // / 10 = 25) but not digit 6 (25 > 249 / 10 = 24), so 256 is refused.
    if (value > (max - digit) / 10) return Fault(fault("invalid value: integer " + shown));
    value = value * 10 + digit;
  }
  out = value;
  return {};
}

JsonReader::Result JsonReader::boolean(bool& out) {
  skip_ws();
  if (s_.substr(i_).starts_with("true")) {
    i_ += 4;
    out = true;
    return {};
  }
  if (s_.substr(i_).starts_with("false")) {
    i_ += 5;
    out = false;
    return {};
  }
  return Fault(fault(type_fault("a boolean")));
}

bool JsonReader::take_null() {
  skip_ws();
  // Nothing is consumed when no null stands here, so the caller can read another kind of value
  // instead.
  if (!s_.substr(i_).starts_with("null")) return false;
  i_ += 4;
  return true;
}

JsonReader::Result JsonReader::finish() {
  skip_ws();
  if (!at_end()) return Fault(fault("trailing characters"));
  return {};
}

std::string JsonReader::found() const {
  // '\0' reports the end of input only at the real end; a NUL byte inside the text falls through
  // to the character case.
  switch (peek()) {
    case '{': return "map";
    case '[': return "sequence";
    case '"': return "string";
    case 't':
    case 'f': return "boolean";
    case 'n': return "null";
    case '\0':
      if (at_end()) return "end of input";
      break;
    default: break;
  }
  const char c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t end = i_ + 1;
    while (end < s_.size() && std::string_view("0123456789+-.eE").find(s_[end]) != std::string_view::npos) ++end;
    const std::string_view text = s_.substr(i_, end - i_);
    return text.find_first_of(".eE") != std::string_view::npos ? "floating point" : "integer";
  }
  return "character `" + std::string(1, c) + "`";
}

std::string JsonReader::type_fault(std::string_view expected) const {
  return "invalid type: " + found() + ", expected " + std::string(expected);
}

JsonReader::Result JsonReader::scalar() {
  const char c = peek();
  if (c == '"') return string(nullptr);
  if (c == 't') return literal("true");
  if (c == 'f') return literal("false");
  if (c == 'n') return literal("null");
  if (c == '-' || (c >= '0' && c <= '9')) return number();
  return Fault(fault(at_end() ? "EOF while parsing a value" : "expected value"));
}

JsonReader::Result JsonReader::literal(std::string_view word) {
  // The whole word must match, so "nul" or "tru" faults with "expected ident".
  if (s_.substr(i_, word.size()) != word) return Fault(fault("expected ident"));
  i_ += word.size();
  return {};
}

JsonReader::Result JsonReader::number() {
  // Optional minus, then a single 0 or a run of digits starting 1-9, then an optional fraction and
  // exponent, each needing at least one digit; a lone "-" faults.
  eat('-');
  if (eat('0')) {
  } else if (digit()) {
    while (digit()) ++i_;
  } else {
    return Fault(fault("invalid number"));
  }
  if (eat('.')) {
    if (!digit()) return Fault(fault("invalid number"));
    while (digit()) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (!digit()) return Fault(fault("invalid number"));
    while (digit()) ++i_;
  }
  return {};
}

std::expected<std::uint32_t, std::string> JsonReader::hex4() {
  if (s_.size() - i_ < 4) return Fault(fault("EOF while parsing a string"));
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char h = s_[i_++];
    v <<= 4;
    // "00e9" gives 0xE9; any non-hex character faults as an invalid escape.
    if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
    else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
    else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
    else return Fault(fault("invalid escape"));
  }
  return v;
}

JsonReader::Result read_json_record(JsonReader& r, std::size_t depth, std::string_view record,
                                    std::span<const JsonField> fields, bool as_array) {
  r.skip_ws();
  const std::string what(record);
  // The array form is tried only when asked for and a '[' stands here; it needs exactly one
  // element per field, in order, optional fields included.
  if (r.peek() == '[' && as_array) {
    if (auto deeper = r.enter(depth + 1); !deeper) return deeper;
    r.eat('[');
    for (std::size_t k = 0; k < fields.size(); ++k) {
      r.skip_ws();
      if (k > 0 && !r.eat(',')) {
        // A ']' after k elements means too few, so two of three gives "invalid length 2"; too many
        // faults as trailing characters at the extra comma.
        if (r.peek() == ']')
          return Fault(r.fault("invalid length " + std::to_string(k) + ", expected " + what + " with " +
                               std::to_string(fields.size()) + " elements"));
        return Fault(r.fault("expected `,` or `]`"));
      }
      r.skip_ws();
      if (k == 0 && r.peek() == ']')
        return Fault(
            r.fault("invalid length 0, expected " + what + " with " + std::to_string(fields.size()) + " elements"));
      if (auto v = fields[k].read(r, depth + 1); !v) return v;
    }
    r.skip_ws();
    if (!r.eat(']')) return Fault(r.fault("trailing characters"));
    return {};
  }
  if (r.peek() != '{') return Fault(r.fault(r.type_fault(what)));
  if (auto deeper = r.enter(depth + 1); !deeper) return deeper;
  r.eat('{');
  // Marks each field read, so a repeat is refused and required fields can be checked once the
  // object closes.
  std::vector<bool> seen(fields.size(), false);
  r.skip_ws();
  if (!r.eat('}')) {
    for (;;) {
      std::string name;
      if (auto k = r.member_name(&name); !k) return k;
      r.skip_ws();
      const auto field = std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return f.name == name; });
      if (field == fields.end()) {
        if (auto v = r.skip_value(depth + 1); !v) return v;
      } else {
        const auto at = static_cast<std::size_t>(field - fields.begin());
        if (seen[at]) return Fault(r.fault("duplicate field `" + name + "`"));
        seen[at] = true;
        if (auto v = field->read(r, depth + 1); !v) return v;
      }
      r.skip_ws();
      if (r.eat(',')) continue;
      if (r.eat('}')) break;
      return Fault(r.fault(r.at_end() ? "EOF while parsing an object" : "expected `,` or `}`"));
    }
  }
  // Missing required fields are reported only after the whole object is read, naming the first one
  // in field order.
  for (std::size_t k = 0; k < fields.size(); ++k)
    if (fields[k].required && !seen[k]) return Fault(r.fault("missing field `" + std::string(fields[k].name) + "`"));
  return {};
}

JsonReader::Result read_json_array(JsonReader& r, std::size_t depth,
                                   const std::function<JsonReader::Result(JsonReader&, std::size_t)>& element,
                                   std::string_view expected) {
  r.skip_ws();
  if (r.peek() != '[') return Fault(r.fault(r.type_fault(expected)));
  if (auto deeper = r.enter(depth + 1); !deeper) return deeper;
  r.eat('[');
  r.skip_ws();
  // An empty array is accepted; otherwise a trailing comma hands ']' to `element`, whose own fault
  // is returned.
  if (r.eat(']')) return {};
  for (;;) {
    if (auto v = element(r, depth + 1); !v) return v;
    r.skip_ws();
    if (r.eat(',')) continue;
    if (r.eat(']')) return {};
    return Fault(r.fault(r.at_end() ? "EOF while parsing a list" : "expected `,` or `]`"));
  }
}

std::function<JsonReader::Result(JsonReader&, std::size_t)> json_string_into(std::string& out) {
  return [&out](JsonReader& r, std::size_t) {
    r.skip_ws();
    if (r.peek() != '"') return JsonReader::Result(Fault(r.fault(r.type_fault("a string"))));
    // The returned function keeps a reference to `out`, which must outlive it; `out` is cleared
    // before decoding, so nothing from an earlier value remains.
    out.clear();
    return r.string(&out);
  };
}

std::function<JsonReader::Result(JsonReader&, std::size_t)> json_u64_into(std::uint64_t& out) {
  return [&out](JsonReader& r, std::size_t) { return r.unsigned_integer(out, UINT64_MAX, "u64"); };
}

std::function<JsonReader::Result(JsonReader&, std::size_t)> json_bool_into(bool& out) {
  return [&out](JsonReader& r, std::size_t) { return r.boolean(out); };
}

}  // namespace app_lib::lan_storage
