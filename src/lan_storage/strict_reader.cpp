// The pairing bodies come from other devices, so their reader is strict and iterative: nesting is counted
// on a heap stack (and capped) instead of recursing, and every byte of the body is accounted for.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lan_storage/records.hpp"

namespace app_lib::lan_storage {

namespace {

using Fault = std::unexpected<std::string>;

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }
  std::string where() const { return " at byte " + std::to_string(i_); }

  // At a '"'. Decodes into *out when given.
  std::expected<void, std::string> string(std::string* out) {
    if (!eat('"')) return Fault("expected a string" + where());
    for (;;) {
      if (at_end()) return Fault("unterminated string");
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return Fault("control character in string" + where());
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (at_end()) return Fault("unterminated string");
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
        default: return Fault("invalid escape" + where());
      }
      if (simple) {
        if (out) out->push_back(simple);
        continue;
      }
      auto unit = hex4();
      if (!unit) return Fault(unit.error());
      std::uint32_t cp = *unit;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return Fault("lone surrogate in escape" + where());
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (!(eat('\\') && eat('u'))) return Fault("lone surrogate in escape" + where());
        auto low = hex4();
        if (!low) return Fault(low.error());
        if (*low < 0xDC00 || *low > 0xDFFF) return Fault("lone surrogate in escape" + where());
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
    }
  }

  // Any JSON value, checked and dropped. `depth` containers are already open around it.
  std::expected<void, std::string> skip_value(std::size_t depth) {
    std::vector<char> open;  // '{' or '[' for each container entered here
    for (;;) {
      // A value starts here.
      skip_ws();
      const char c = peek();
      if (c == '{' || c == '[') {
        if (depth + open.size() + 1 > kMaxJsonNesting) return Fault("nesting too deep" + where());
        ++i_;
        open.push_back(c);
        skip_ws();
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
        if (open.empty()) return {};
        skip_ws();
        if (eat(',')) {
          if (open.back() == '{') {
            if (auto k = member_name(nullptr); !k) return k;
          }
          break;
        }
        if (!eat(open.back() == '{' ? '}' : ']')) return Fault("expected ',' or a closing bracket" + where());
        open.pop_back();
      }
    }
  }

  // A member name and its ':'; the value follows.
  std::expected<void, std::string> member_name(std::string* name) {
    skip_ws();
    if (peek() != '"') return Fault("expected a member name" + where());
    if (auto r = string(name); !r) return r;
    skip_ws();
    if (!eat(':')) return Fault("expected ':'" + where());
    return {};
  }

  // What kind of value starts here, in the words of a type error.
  std::string kind() const {
    switch (peek()) {
      case '{': return "map";
      case '[': return "sequence";
      case '"': return "string";
      case 't':
      case 'f': return "boolean";
      case 'n': return "null";
      default: return "number";
    }
  }

 private:
  std::expected<void, std::string> scalar() {
    const char c = peek();
    if (c == '"') return string(nullptr);
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return Fault(at_end() ? "unexpected end of input" : "expected a value" + where());
  }

  std::expected<void, std::string> literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return Fault("expected a value" + where());
    i_ += word.size();
    return {};
  }

  bool digit() const { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; }

  std::expected<void, std::string> number() {
    eat('-');
    if (eat('0')) {
    } else if (digit()) {
      while (digit()) ++i_;
    } else {
      return Fault("invalid number" + where());
    }
    if (eat('.')) {
      if (!digit()) return Fault("invalid number" + where());
      while (digit()) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit()) return Fault("invalid number" + where());
      while (digit()) ++i_;
    }
    return {};
  }

  std::expected<std::uint32_t, std::string> hex4() {
    if (s_.size() - i_ < 4) return Fault("invalid escape" + where());
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[i_++];
      v <<= 4;
      if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
      else return Fault("invalid escape" + where());
    }
    return v;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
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

  std::string_view s_;
  std::size_t i_ = 0;
};

// Reads {first, second} from an object naming both members or an array of exactly two strings.
std::expected<std::pair<std::string, std::string>, std::string> read_two_strings(std::string_view body,
                                                                                 std::string_view first,
                                                                                 std::string_view second) {
  Reader r(body);
  r.skip_ws();
  std::optional<std::string> a;
  std::optional<std::string> b;
  auto string_member = [&](std::string_view name, std::optional<std::string>& slot)
      -> std::expected<void, std::string> {
    if (slot) return Fault("duplicate field `" + std::string(name) + "`");
    if (r.peek() != '"')
      return Fault("invalid type: " + r.kind() + ", expected a string for `" + std::string(name) + "`");
    slot.emplace();
    return r.string(&*slot);
  };

  if (r.eat('{')) {
    r.skip_ws();
    if (!r.eat('}')) {
      for (;;) {
        std::string name;
        if (auto k = r.member_name(&name); !k) return Fault(k.error());
        r.skip_ws();
        std::expected<void, std::string> v;
        if (name == first) v = string_member(first, a);
        else if (name == second) v = string_member(second, b);
        else v = r.skip_value(1);
        if (!v) return Fault(v.error());
        r.skip_ws();
        if (r.eat(',')) continue;
        if (r.eat('}')) break;
        return Fault("expected ',' or '}'" + r.where());
      }
    }
    if (!a) return Fault("missing field `" + std::string(first) + "`");
    if (!b) return Fault("missing field `" + std::string(second) + "`");
  } else if (r.eat('[')) {
    std::optional<std::string>* slots[] = {&a, &b};
    std::string_view names[] = {first, second};
    for (std::size_t k = 0; k < 2; ++k) {
      r.skip_ws();
      if (k > 0 && !r.eat(',')) return Fault("invalid length " + std::to_string(k) + ", expected 2 elements");
      r.skip_ws();
      if (k == 0 && r.peek() == ']') return Fault("invalid length 0, expected 2 elements");
      if (auto v = string_member(names[k], *slots[k]); !v) return Fault(v.error());
    }
    r.skip_ws();
    if (!r.eat(']')) return Fault("invalid length, expected 2 elements");
  } else {
    if (r.at_end()) return Fault("EOF while parsing a value");
    return Fault("invalid type: " + r.kind() + ", expected a map or a sequence");
  }
  r.skip_ws();
  if (!r.at_end()) return Fault("trailing characters" + r.where());
  return std::pair{std::move(*a), std::move(*b)};
}

}  // namespace

std::expected<PairReq, std::string> read_pair_req(std::string_view body) {
  auto fields = read_two_strings(body, "peerId", "deviceName");
  if (!fields) return Fault(fields.error());
  return PairReq{.peerId = std::move(fields->first), .deviceName = std::move(fields->second)};
}

std::expected<VerifyReq, std::string> read_verify_req(std::string_view body) {
  auto fields = read_two_strings(body, "peerId", "pin");
  if (!fields) return Fault(fields.error());
  return VerifyReq{.peerId = std::move(fields->first), .pin = std::move(fields->second)};
}

}  // namespace app_lib::lan_storage
