#pragma once
// Opening a web link in the user's default browser. On Linux that is the desktop's launcher (xdg-open),
// started from an argv vector, never through a shell.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "platform/process_runner.hpp"

namespace platform {

class UrlLauncher {
 public:
  virtual ~UrlLauncher();
  // The error is the launcher's failure code: its exit status, 127 when it could not be started, 128 plus
  // the signal when one ended it (a time-out ends it with SIGKILL).
  virtual std::expected<void, int> open(const std::string& url) = 0;
};

// Launchers hand the link on to scripts and desktop entries that may split or unquote it, so every byte
// that could do so there (controls, space, quotes, angle brackets, backslash, caret, backtick, braces,
// bar) is written as %XX. Everything else, '%' included, is left as it is.
std::string encode_url_for_launcher(std::string_view url);

struct XdgUrlLauncherSettings {
  std::string program = "xdg-open";
  // xdg-open returns once the browser has the link; one that hangs must not hold the main thread.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
};

class XdgUrlLauncher final : public UrlLauncher {
 public:
  explicit XdgUrlLauncher(ProcessRunner& runner, XdgUrlLauncherSettings settings = {})
      : runner_(runner), settings_(std::move(settings)) {}
  std::expected<void, int> open(const std::string& url) override;

 private:
  ProcessRunner& runner_;
  XdgUrlLauncherSettings settings_;
};

XdgUrlLauncher& system_url_launcher();

}  // namespace platform
