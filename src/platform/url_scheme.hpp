#pragma once
// The program's desktop entry for the current user: what a Linux desktop knows the program by. It names the
// executable, its icon and its windows' class (so a dock ties the windows to it), the URL schemes it handles
// and the jump list's task as a desktop action. Registering it writes it to the user's applications folder
// and runs `xdg-mime default` for each x-scheme-handler/<scheme> the desktop does not map to it yet; nothing
// is done when both are already so.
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
  std::filesystem::path config_home;               // $XDG_CONFIG_HOME or $HOME/.config
  std::vector<std::filesystem::path> config_dirs;  // $XDG_CONFIG_DIRS or /etc/xdg
  std::filesystem::path data_home;                 // $XDG_DATA_HOME or $HOME/.local/share
  std::vector<std::filesystem::path> data_dirs;    // $XDG_DATA_DIRS or /usr/local/share:/usr/share
  std::vector<std::string> desktops;               // $XDG_CURRENT_DESKTOP, lower case, in order
  static MimeAppsLookup from_environment();
};

// A desktop action: what the desktop shows, and the arguments the program is started with.
struct DesktopAction {
  std::string name;
  std::string arguments;  // blank-separated words
  bool operator==(const DesktopAction&) const = default;
};

struct SchemeRegistration {
  std::filesystem::path applications_dir;  // usually $XDG_DATA_HOME/applications
  std::string desktop_file_name;           // e.g. "com.vorna.app.desktop"
  std::string executable;                  // absolute path of this program
  std::string xdg_mime = "xdg-mime";       // tool path; tests point it at a fake
  // Where a symbolic link to the executable may go when its own path cannot stand unquoted in Exec (spaces,
  // quotes, shell characters): xdg-open's generic mode splits Exec at blanks and takes quotes literally. Empty:
  // no link, the quoted form.
  std::filesystem::path link_dir;
  // Where the desktop's defaults are read; default: from the environment.
  std::optional<MimeAppsLookup> mime_lookup;
  std::vector<std::string> schemes;
  std::string icon;              // the icon file's absolute path; empty: none
  std::string startup_wm_class;  // the windows' WM_CLASS; empty: none
  std::vector<DesktopAction> actions;
  // The entry an earlier version wrote (the scheme handler alone), taken over: removed, with its link, once
  // the desktop maps every scheme to this entry. Empty: none.
  std::string former_file_name;
};

// $XDG_DATA_HOME/applications, else $HOME/.local/share/applications; empty when neither is known.
std::filesystem::path user_applications_dir();

// Whether the path can be written in Exec as it is, read the same by every opener: absolute, valid UTF-8,
// and no byte that the desktop-entry format, a shell or a field code would read differently.
bool plain_exec_path(std::string_view path);

// The entry's text, starting `exec` (the program's path as Exec names it). A plain path goes in Exec as it is;
// any other is quoted and escaped as desktop entries require (which xdg-open's generic mode does not read).
// Actions are "task-1", "task-2"... in order.
std::string desktop_entry_text(const SchemeRegistration& where, std::string_view exec);

// The program path that the entry names: the executable when it is plain, else the link (made or refreshed
// here) when its own path is plain, else the executable all the same (to be quoted).
std::string exec_target(const SchemeRegistration& where);

// The default application (desktop file name) for the MIME type: the first entry of the first
// [Default Applications] line for it, file by file in lookup order.
std::optional<std::string> default_application(const MimeAppsLookup& lookup, std::string_view mime_type);

// Writes the entry (through a temporary file and a rename) unless the file says so already. True: written.
std::expected<bool, std::string> write_desktop_entry(const SchemeRegistration& where);

std::expected<void, std::string> register_desktop_entry(ProcessRunner& runner, const SchemeRegistration& where);

}  // namespace platform
