#include "platform/url_scheme.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "util/gcc12_string_warnings.hpp"
#include "util/home_folder.hpp"
#include "util/regular_file.hpp"
#include "util/utf8.hpp"

namespace platform {

namespace {

std::filesystem::path env_dir(const char* name, const std::filesystem::path& fallback) {
  if (const char* d = std::getenv(name); d && *d == '/') return d;
  return fallback;
}

std::vector<std::filesystem::path> env_dirs(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  std::string_view list = v && *v ? std::string_view(v) : fallback;
  std::vector<std::filesystem::path> out;
  while (!list.empty()) {
    const auto colon = list.find(':');
    const auto item = list.substr(0, colon);
    if (item.starts_with('/')) out.emplace_back(item);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// Small text files only: a mimeapps.list or a desktop entry of ours is a few hundred bytes.
constexpr std::size_t kMaxListBytes = 1 << 20;

std::optional<std::string> read_small(const std::filesystem::path& p) {
  auto read = util::read_regular_file(p.string(), kMaxListBytes);
  if (!read || read->cut) return std::nullopt;
  return std::move(read->text);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first entry for the type in the file's [Default Applications] group; "" when the file names none.
std::optional<std::string> default_in(const std::string& text, std::string_view mime_type) {
  bool in_defaults = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('[')) {
      in_defaults = line == "[Default Applications]";
      continue;
    }
    if (!in_defaults) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != mime_type) continue;
    std::string_view apps = trim(line.substr(eq + 1));
    while (!apps.empty()) {
      const auto semi = apps.find(';');
      std::string_view app = trim(apps.substr(0, semi));
      if (!app.empty()) return std::string(app);
      if (semi == std::string_view::npos) break;
      apps.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path user_applications_dir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::filesystem::path(d) / "applications";
  if (auto h = util::home_folder(); !h.empty()) return h / ".local/share/applications";
  return {};
}

bool plain_exec_path(std::string_view path) {
  if (!path.starts_with('/') || !util::is_valid_utf8(path)) return false;
  for (unsigned char c : path) {
    if (c >= 0x80 || std::isalnum(c)) continue;
    // Nothing that a desktop entry reserves, a shell splits or expands, or a field code (%) takes.
    if (c != '/' && c != '.' && c != '_' && c != '-' && c != '+' && c != ',' && c != '@' && c != '=' && c != ':')
      return false;
  }
  return true;
}

namespace {

// One word of Exec: as it is when every byte is plain, else quoted; inside quotes ", `, $ and \ take a
// backslash, and % is written %% everywhere in Exec.
std::string exec_word(std::string_view word) {
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  if (plain_exec_path("/" + std::string(word))) return std::string(word);
  VORNA_GCC12_STRING_WARNINGS_END
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// The desktop-entry format reads backslashes as escapes once more, and a line break would end the value.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string exec_line(std::string_view exec, std::string_view arguments) {
  std::string line = exec_word(exec);
  while (!arguments.empty()) {
    const auto blank = arguments.find(' ');
    VORNA_GCC12_STRING_WARNINGS_BEGIN
    if (const auto word = arguments.substr(0, blank); !word.empty()) line += " " + exec_word(word);
    VORNA_GCC12_STRING_WARNINGS_END
    if (blank == std::string_view::npos) break;
    arguments.remove_prefix(blank + 1);
  }
  return entry_value(line);
}

}  // namespace

std::string desktop_entry_text(const SchemeRegistration& where, std::string_view exec) {
  std::string out = "[Desktop Entry]\nType=Application\nName=Vorna\n";
  if (!where.icon.empty()) out += "Icon=" + entry_value(where.icon) + "\n";
  out += "Exec=" + exec_line(exec, "") + (where.schemes.empty() ? "" : " %u") + "\n";
  if (!where.startup_wm_class.empty()) out += "StartupWMClass=" + entry_value(where.startup_wm_class) + "\n";
  out += "NoDisplay=true\n";
  if (!where.schemes.empty()) {
    out += "MimeType=";
    for (const auto& scheme : where.schemes) out += "x-scheme-handler/" + scheme + ";";
    out += "\n";
  }
  if (where.actions.empty()) return out;
  out += "Actions=";
  for (std::size_t i = 1; i <= where.actions.size(); ++i) out += "task-" + std::to_string(i) + ";";
  out += "\n";
  for (std::size_t i = 0; i < where.actions.size(); ++i) {
    out += "\n[Desktop Action task-" + std::to_string(i + 1) + "]\nName=" + entry_value(where.actions[i].name) +
           "\nExec=" + exec_line(exec, where.actions[i].arguments) + "\n";
  }
  return out;
}

namespace {

std::filesystem::path link_path(const SchemeRegistration& where, std::string stem) {
  if (stem.ends_with(".desktop")) stem.resize(stem.size() - 8);
  return where.link_dir / stem;
}

std::filesystem::path link_path(const SchemeRegistration& where) { return link_path(where, where.desktop_file_name); }

bool link_wanted(const SchemeRegistration& where) {
  return !plain_exec_path(where.executable) && !where.link_dir.empty() && plain_exec_path(link_path(where).string());
}

}  // namespace

std::string exec_target(const SchemeRegistration& where) {
  if (!link_wanted(where)) return where.executable;
  const auto link = link_path(where);
  std::error_code ec;
  if (std::filesystem::is_symlink(link, ec) && std::filesystem::read_symlink(link, ec) == where.executable)
    return link.string();
  std::filesystem::create_directories(where.link_dir, ec);
  // Made under a name of its own, then renamed over the old one: the link is never missing or half made.
  const auto tmp = link.string() + ".new-" + std::to_string(::getpid());
  std::filesystem::remove(tmp, ec);
  std::filesystem::create_symlink(where.executable, tmp, ec);
  if (!ec) std::filesystem::rename(tmp, link, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return where.executable;
  }
  return link.string();
}

MimeAppsLookup MimeAppsLookup::from_environment() {
  MimeAppsLookup l;
  const std::filesystem::path h = util::home_folder();
  l.config_home = env_dir("XDG_CONFIG_HOME", h.empty() ? h : h / ".config");
  l.config_dirs = env_dirs("XDG_CONFIG_DIRS", "/etc/xdg");
  l.data_home = env_dir("XDG_DATA_HOME", h.empty() ? h : h / ".local/share");
  l.data_dirs = env_dirs("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP"); d && *d) {
    std::string_view list = d;
    while (!list.empty()) {
      const auto colon = list.find(':');
      std::string name(list.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A name that could climb out of the folder is no desktop's.
      if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
        l.desktops.push_back(std::move(name));
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return l;
}

std::optional<std::string> default_application(const MimeAppsLookup& lookup, std::string_view mime_type) {
  std::vector<std::filesystem::path> dirs;
  if (!lookup.config_home.empty()) dirs.push_back(lookup.config_home);
  dirs.insert(dirs.end(), lookup.config_dirs.begin(), lookup.config_dirs.end());
  if (!lookup.data_home.empty()) dirs.push_back(lookup.data_home / "applications");
  for (const auto& d : lookup.data_dirs) dirs.push_back(d / "applications");
  for (const auto& dir : dirs) {
    std::vector<std::string> names;
    for (const auto& desktop : lookup.desktops) names.push_back(desktop + "-mimeapps.list");
    names.emplace_back("mimeapps.list");
    for (const auto& name : names)
      if (auto text = read_small(dir / name))
        if (auto app = default_in(*text, mime_type)) return app;
  }
  return std::nullopt;
}

namespace {

// What an earlier version wrote: the scheme handler alone, nothing of the user's.
bool earlier_handler_entry(std::string_view text) {
  return text.starts_with("[Desktop Entry]\nType=Application\nName=Vorna\nNoDisplay=true\nExec=") &&
         text.find("\nMimeType=x-scheme-handler/") != std::string_view::npos;
}

void take_over_former_entry(const SchemeRegistration& where) {
  if (where.former_file_name.empty() || where.former_file_name == where.desktop_file_name) return;
  std::error_code ec;
  const auto former = where.applications_dir / where.former_file_name;
  if (auto text = read_small(former); text && earlier_handler_entry(*text)) std::filesystem::remove(former, ec);
  if (where.link_dir.empty()) return;
  if (const auto link = link_path(where, where.former_file_name); std::filesystem::is_symlink(link, ec))
    std::filesystem::remove(link, ec);
}

}  // namespace

std::expected<bool, std::string> write_desktop_entry(const SchemeRegistration& where) {
  if (where.applications_dir.empty()) return std::unexpected(std::string("no applications folder for this user"));
  const auto file = where.applications_dir / where.desktop_file_name;
  const std::string text = desktop_entry_text(where, exec_target(where));
  if (read_small(file) == text) return false;
  std::error_code ec;
  std::filesystem::create_directories(where.applications_dir, ec);
  if (ec) return std::unexpected("cannot create " + where.applications_dir.string() + ": " + ec.message());
  // Desktops watch the folder and read the entry when it changes: never half written.
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected("cannot write " + tmp);
    }
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    const std::string why = "cannot write " + file.string() + ": " + ec.message();
    std::filesystem::remove(tmp, ec);
    return std::unexpected(why);
  }
  return true;
}

std::expected<void, std::string> register_desktop_entry(ProcessRunner& runner, const SchemeRegistration& where) {
  for (const auto& scheme : where.schemes) {
    if (scheme.empty()) return std::unexpected(std::string("invalid URL scheme: (empty)"));
    for (char c : scheme)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
        return std::unexpected("invalid URL scheme: " + scheme);
  }
  if (auto written = write_desktop_entry(where); !written) return std::unexpected(written.error());

  const auto lookup = where.mime_lookup ? *where.mime_lookup : MimeAppsLookup::from_environment();
  ProcessSpec spec;
  spec.program = where.xdg_mime;
  spec.args = {"default", where.desktop_file_name};
  for (const auto& scheme : where.schemes)
    if (default_application(lookup, "x-scheme-handler/" + scheme) != where.desktop_file_name)
      spec.args.push_back("x-scheme-handler/" + scheme);
  if (spec.args.size() > 2) {
    spec.timeout = std::chrono::seconds(5);
    auto r = runner.run(spec);
    if (!r) return std::unexpected(r.error());
    if (!r->succeeded()) return std::unexpected(where.xdg_mime + " failed to set the scheme handler");
  }
  // Only now that the desktop sends the links here can the old handler go.
  take_over_former_entry(where);
  return {};
}

}  // namespace platform
