#include "config/url.hpp"

#include <charconv>

#include "util/gcc12_string_warnings.hpp"

namespace app_lib::config {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Printable ASCII other than space; percent-escapes pass through as written.
bool is_visible(char c) { return c > 0x20 && c < 0x7f; }

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

}  // namespace

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

std::string Url::text() const {
  std::string out = scheme + "://" + host;
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  if (port) out += ":" + std::to_string(*port);
  VORNA_GCC12_STRING_WARNINGS_END
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  if (text.empty()) return fail("empty URL");
  for (char c : text)
    if (!is_visible(c)) return fail("invalid character in URL");

  Url url;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return fail("relative URL without a scheme");
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
    url.scheme.push_back(lower(c));
  }
  if (url.scheme != "http" && url.scheme != "https") return fail("unsupported scheme " + url.scheme);
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return fail("expected \"//\" after the scheme");
  rest.remove_prefix(2);

  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) return fail("credentials in a URL are not supported");

  std::string_view host = authority;
  if (auto p = authority.rfind(':'); p != std::string_view::npos) {
    host = authority.substr(0, p);
    std::string_view digits = authority.substr(p + 1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || value > 65535)
      return fail("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
  }
  if (host.empty()) return fail("empty host");
  // Labels of letters, digits and "-", separated by single dots.
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return fail("empty label in host");
      url.host.push_back('.');
      label = 0;
      continue;
    }
    if (!is_alpha(c) && !is_digit(c) && c != '-') return fail("invalid host character");
    url.host.push_back(lower(c));
    ++label;
  }
  if (label == 0) return fail("empty label in host");
  if (url.port && *url.port == (url.scheme == "https" ? 443 : 80)) url.port.reset();

  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (!rest.empty()) {
    if (rest.find('\\') != std::string_view::npos) return fail("invalid path character");
    url.path = std::string(rest);
  }
  return url;
}

}  // namespace app_lib::config
