#pragma once
// A strict parser for the absolute http/https addresses the configuration holds ("http://localhost:3000/").
// Anything outside that form is refused rather than guessed at.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::config {

struct Url {
  std::string scheme;                   // lower case: "http" or "https"
  std::string host;                     // lower case; a DNS name or a dotted IPv4 address
  std::optional<std::uint16_t> port;    // absent when it is the scheme's default
  std::string path = "/";               // always begins with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  std::uint16_t port_or_default() const;
  // The normalised text: "http://localhost:3000/".
  std::string text() const;

  bool operator==(const Url&) const = default;
};

// The error is a short text naming what is wrong ("invalid port number").
std::expected<Url, std::string> parse_url(std::string_view text);

}  // namespace app_lib::config
