#include "util/console_text.hpp"

#include <cstdio>

#include "util/utf8.hpp"

namespace util {

namespace {

// A C1 control is C2 80..C2 9F in UTF-8.
bool c1_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

}  // namespace

std::string escape_debug(std::string_view text) {
  const std::string valid = from_utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7F) code = c;
    else if (c1_at(valid, i)) code = static_cast<unsigned char>(valid[++i]);
    if (code == 0) {
      out += static_cast<char>(c);
      continue;
    }
    char buf[12];
    std::snprintf(buf, sizeof buf, "\\u{%x}", code);
    out += buf;
  }
  return out;
}

std::string json_for_console(std::string json) {
  std::size_t raw = 0;
  for (std::size_t i = 0; i < json.size(); ++i) raw += json[i] == '\x7f' || c1_at(json, i);
  if (raw == 0) return json;
  std::string out;
  out.reserve(json.size() + 6 * raw);
  for (std::size_t i = 0; i < json.size(); ++i) {
    unsigned code = 0;
    if (json[i] == '\x7f') code = 0x7F;
    else if (c1_at(json, i)) code = static_cast<unsigned char>(json[++i]);
    if (code == 0) {
      out += json[i];
      continue;
    }
    // Outside strings JSON text is ASCII, so these bytes stand inside a string, where \u00XX means the same.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", code);
    out += buf;
  }
  return out;
}

}  // namespace util
