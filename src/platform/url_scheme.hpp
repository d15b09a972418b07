#pragma once
// Registers this program as the current user's handler of a URL scheme: a desktop entry in the user's
// applications folder, then `xdg-mime default` for x-scheme-handler/<scheme>. Nothing is done when the desktop
// already maps the scheme to this entry and the entry starts this executable.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_runner.hpp"

namespace platform {

// The folders where mimeapps.list files are looked up, in freedesktop.org's MIME-applications order.
struct MimeAppsLookup {
  std::filesystem::path config_home;              // $XDG_CONFIG_HOME or $HOME/.config
  std::vector<std::filesystem::path> config_dirs;  // $XDG_CONFIG_DIRS or /etc/xdg
  std::filesystem::path data_home;                // $XDG_DATA_HOME or $HOME/.local/share
  std::vector<std::filesystem::path> data_dirs;    // $XDG_DATA_DIRS or /usr/local/share:/usr/share
  std::vector<std::string> desktops;              // $XDG_CURRENT_DESKTOP, lower case, in order
  static MimeAppsLookup from_environment();
};

struct SchemeRegistration {
  std::filesystem::path applications_dir;  // usually $XDG_DATA_HOME/applications
  std::string desktop_file_name;           // e.g. "com.vorna.app-handler.desktop"
  std::string executable;                  // absolute path of this program
  std::string xdg_mime = "xdg-mime";       // tool path; tests point it at a fake
  // Where a symbolic link to the executable may go when its own path cannot stand unquoted in Exec (spaces,
  // quotes, shell characters): xdg-open's generic mode splits Exec at blanks and takes quotes literally. Empty:
  // no link, the quoted form.
  std::filesystem::path link_dir;
  // Where the desktop's defaults are read; default: from the environment.
  std::optional<MimeAppsLookup> mime_lookup;
};

// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications; empty when neither is known.
std::filesystem::path user_applications_dir();

// Whether the path can be written in Exec as it is, read the same by every opener: absolute, valid UTF-8,
// and no byte that the desktop-entry format, a shell or a field code would read differently.
bool plain_exec_path(std::string_view path);

// The desktop entry's text for the scheme. A plain path goes in Exec as it is; any other is quoted and escaped
// as desktop entries require (which xdg-open's generic mode does not read).
std::string scheme_desktop_entry(std::string_view executable, std::string_view scheme);

// The program path that the entry names: the executable when it is plain, else the link (made or refreshed
// here) when its own path is plain, else the executable all the same (to be quoted).
std::string exec_target(const SchemeRegistration& where);

// The default application (desktop file name) for the MIME type: the first entry of the first
// [Default Applications] line for it, file by file in lookup order.
std::optional<std::string> default_application(const MimeAppsLookup& lookup, std::string_view mime_type);

// True when the entry on disk is exactly the one we would write (and its link, if any, points at the
// executable) and the desktop's default for x-scheme-handler/<scheme> is that entry.
bool scheme_already_registered(const SchemeRegistration& where, std::string_view scheme,
                               const MimeAppsLookup& lookup);

std::expected<void, std::string> register_url_scheme(ProcessRunner& runner, const SchemeRegistration& where,
                                                     std::string_view scheme);

}  // namespace platform
