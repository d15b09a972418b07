#include "lan_storage/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

#include "util/percent.hpp"
#include "util/utf8.hpp"

namespace app_lib::lan_storage {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

UCaseMap* case_map() {
  // One per thread: a UCaseMap may be shared only while nobody changes it, and this keeps that obvious.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &err));
    if (U_FAILURE(err) || !m) throw std::runtime_error(std::string("ICU case map: ") + u_errorName(err));
    return m;
  }();
  return map.get();
}

using Mapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view text, Mapper mapper) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX / 4)) throw std::length_error("text too long to map");
  const auto length = static_cast<int32_t>(text.size());
  std::string out(text.size() + text.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = mapper(case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(), length, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) {
      if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
      throw std::runtime_error(std::string("ICU case mapping: ") + u_errorName(err));
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw std::runtime_error("ICU case mapping: buffer size changed between calls");
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return map_case(text, &ucasemap_utf8ToLower);
}

std::string unicode_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  return map_case(text, &ucasemap_utf8ToUpper);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

namespace {

// The bytes of the control character at `i`, or 0 when none begins there.
std::size_t control_character_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // U+0080 to U+009F are C2 80 to C2 9F.
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (control_character_at(text, i) != 0) return true;
  return false;
}

std::string without_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = control_character_at(text, i); n != 0) {
      i += n;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string percent_decode(std::string_view raw) { return util::percent_decode_query_value(raw); }

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    i = j + 1;
  }
  return out;
}

std::optional<std::string_view> last_path_component(std::string_view path) {
  const auto pieces = path_components(path);
  if (pieces.empty() || pieces.back() == "..") return std::nullopt;
  return pieces.back();
}

std::string text_of(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  return util::from_utf8_lossy(bytes);
}

namespace {

constexpr bool is_raw_byte_character(UChar32 c) { return c >= 0xEF80 && c <= 0xEFFF; }

void append_raw_byte(std::string& out, unsigned char b) {
  const UChar32 c = static_cast<UChar32>(kRawByteBase) + b;  // U+EF80 to U+EFFF: EE BE 80 to EE BF BF
  out += static_cast<char>(0xE0 | (c >> 12));
  out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

}  // namespace

std::string name_text(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(bytes.size(), INT32_MAX));
  std::string out;
  out.reserve(bytes.size() + 8);
  for (int32_t i = 0; i < length;) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c >= 0 && !is_raw_byte_character(c)) {
      out.append(bytes.data() + i, static_cast<std::size_t>(next - i));
    } else {
      for (int32_t k = i; k < next; ++k) append_raw_byte(out, s[k]);
    }
    i = next;
  }
  return out;
}

std::string name_bytes(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::string out;
  out.reserve(text.size());
  for (int32_t i = 0; i < length;) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c >= 0 && is_raw_byte_character(c)) {
      out += static_cast<char>(static_cast<unsigned char>(c - static_cast<UChar32>(kRawByteBase)));
    } else {
      out.append(text.data() + i, static_cast<std::size_t>(next - i));
    }
    i = next;
  }
  return out;
}

}  // namespace app_lib::lan_storage
