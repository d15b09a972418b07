#include "platform/url_launcher.hpp"

#include <array>
#include <csignal>

namespace platform {

UrlLauncher::~UrlLauncher() = default;

namespace {

constexpr int kCouldNotStart = 127;
constexpr int kSignalBase = 128;

bool splits_arguments(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case ' ':
    case '"':
    case '\'':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '}':
    case '|': return true;
    default: return false;
  }
}

}  // namespace

std::string encode_url_for_launcher(std::string_view url) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(url.size());
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (splits_arguments(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

std::expected<void, int> XdgUrlLauncher::open(const std::string& url) {
  ProcessSpec spec;
  spec.program = settings_.program;
  spec.args = {encode_url_for_launcher(url)};
  // The browser it starts may keep these open long after; nobody reads them.
  spec.out = OutputMode::Discard;
  spec.err = OutputMode::Discard;
  spec.timeout = settings_.timeout;
  auto result = runner_.run(spec);
  if (!result) return std::unexpected(kCouldNotStart);
  if (result->succeeded()) return {};
  if (result->timed_out) return std::unexpected(kSignalBase + SIGKILL);
  if (result->term_signal) return std::unexpected(kSignalBase + *result->term_signal);
  return std::unexpected(result->exit_code.value_or(kCouldNotStart));
}

XdgUrlLauncher& system_url_launcher() {
  static PosixProcessRunner runner;
  static XdgUrlLauncher launcher(runner);
  return launcher;
}

}  // namespace platform
