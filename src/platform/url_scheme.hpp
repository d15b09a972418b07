#pragma once
// Registers this program as the current user's handler of a URL scheme: a desktop entry in the user's
// applications folder, then `xdg-mime default` for x-scheme-handler/<scheme>.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/process_runner.hpp"

namespace platform {

struct SchemeRegistration {
  std::filesystem::path applications_dir;  // usually $XDG_DATA_HOME/applications
  std::string desktop_file_name;           // e.g. "com.vorna.app-handler.desktop"
  std::string executable;                  // absolute path of this program
  std::string xdg_mime = "xdg-mime";       // tool path; tests point it at a fake
};

// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications; empty when neither is known.
std::filesystem::path user_applications_dir();

// The desktop entry's text for the scheme (Exec quoted as desktop entries require).
std::string scheme_desktop_entry(std::string_view executable, std::string_view scheme);

std::expected<void, std::string> register_url_scheme(ProcessRunner& runner, const SchemeRegistration& where,
                                                     std::string_view scheme);

}  // namespace platform
