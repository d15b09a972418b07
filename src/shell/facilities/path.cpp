/*
 * Answers the "path" facility's commands by computing paths, without creating or changing anything
 * on disk. path_facility lets through only its eight command names and passes each call to
 * run_path_command. That function checks the arguments through path_arg, paths_arg and
 * required_bounded_string, then hands them to the public helpers. base_directory finds a named
 * folder from environment variables, the home folder, the user-dirs.dirs file or the executable's
 * folder, all reached only through a PathSources. The path helpers split on '/' with components
 * and rebuild through normalize_path, so joined and resolved results come back normalized.
 */
#include "shell/facilities/path.hpp"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>

#include "shell/facilities/args.hpp"
#include "util/executable.hpp"
#include "util/home_folder.hpp"
#include "util/regular_file.hpp"

namespace shell::facilities {

namespace {

// Splits on '/' and drops empty segments, so repeated, leading and trailing slashes vanish:
// "//a//b/" gives ["a", "b"]. Whether the path was absolute is lost here, so callers check that
// themselves.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto next = path.find('/', i);
    const auto end = next == std::string_view::npos ? path.size() : next;
    if (end > i) out.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Keeps a lone "/" so the root stays the root: "/a//" becomes "/a" and "///" becomes "/".
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// A base variable counts only when it holds an absolute path (a relative one is to be ignored).
std::optional<std::string> absolute_env(const PathSources& s, const std::string& name) {
  // An empty value counts as unset. A kept value is normalized, so "/home/u/" and "/home/u/." both
  // give "/home/u".
  auto value = s.env(name);
  if (!value || value->empty() || !is_absolute_path(*value)) return std::nullopt;
  return normalize_path(*value);
}

std::string home(const PathSources& s) {
  if (auto h = absolute_env(s, "HOME")) return *h;
  // Without a usable HOME, the password database's home is used; process_path_sources makes that
  // "/" when the lookup fails.
  return normalize_path(s.home_of_user());
}

// With XDG_CACHE_HOME unset and home "/home/u", the call ("XDG_CACHE_HOME", ".cache") gives
// "/home/u/.cache".
std::string xdg_base(const PathSources& s, const std::string& variable, std::string_view below_home) {
  if (auto v = absolute_env(s, variable)) return *v;
  return normalize_path(home(s) + "/" + std::string(below_home));
}

// XDG_<key>_DIR from user-dirs.dirs: "$HOME/..." or an absolute path, in double quotes.
std::optional<std::string> user_dir(const PathSources& s, std::string_view key) {
  // The settings file sits in the config base, so a changed XDG_CONFIG_HOME also changes where
  // user folders are read from; a missing or unreadable file means no entry.
  auto text = s.read_file(xdg_base(s, "XDG_CONFIG_HOME", ".config") + "/user-dirs.dirs");
  if (!text) return std::nullopt;
  // The key must be followed directly by '=', so "XDG_DOWNLOAD_DIR =" with a space does not match.
  const std::string wanted = "XDG_" + std::string(key) + "_DIR=";
  // Every matching line overwrites this, so the last valid entry in the file wins.
  std::optional<std::string> found;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto start = line.find_first_not_of(" \t");
    // Blank lines are skipped; comment lines fall out because they cannot start with the key.
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with(wanted)) continue;
    line.remove_prefix(wanted.size());
    // The value must open with a double quote and close with another on the same line; anything
    // after the closing quote is ignored.
    if (line.size() < 2 || line.front() != '"') continue;
    const auto close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(1, close - 1);
    // Only a leading "$HOME" is expanded, and only when '/' or nothing follows it. With home
    // "/home/u", "$HOME/Downloads" gives "/home/u/Downloads", "$HOME" alone gives the home itself,
    // and "$HOMEx" is skipped.
    if (value.starts_with("$HOME")) {
      value.remove_prefix(5);
      if (!value.empty() && value.front() != '/') continue;
      found = normalize_path(home(s) + std::string(value));
    } else if (is_absolute_path(value)) {
      found = normalize_path(value);
    }
  }
  return found;
}

// Ties a folder name of this facility to its key in user-dirs.dirs; the two differ for downloads
// and public.
struct UserDir {
  std::string_view name;
  std::string_view key;  // of user-dirs.dirs
};
constexpr std::array<UserDir, 8> kUserDirs = {{{"desktop", "DESKTOP"},
                                               {"documents", "DOCUMENTS"},
                                               {"downloads", "DOWNLOAD"},
                                               {"pictures", "PICTURES"},
                                               {"music", "MUSIC"},
                                               {"videos", "VIDEOS"},
                                               {"templates", "TEMPLATES"},
                                               {"public", "PUBLICSHARE"}}};

// Every name base_directory answers, in the order returned by base_directory_names and listed in
// the unknown-folder error. Nothing derives this list from base_directory's branches, so the two
// must be kept in step.
constexpr std::array<std::string_view, 18> kBaseNames = {
    "home",  "data",   "config",    "cache",  "runtime",  "desktop",   "documents", "downloads", "pictures",
    "music", "videos", "templates", "public", "resource", "appConfig", "appData",   "appCache",  "appLog"};

Result<std::string> app_folder(std::string_view identifier, const std::string& base) {
  // The identifier is one folder name; anything that could climb out of the base is not one.
  if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string_view::npos ||
      identifier.find('\0') != std::string_view::npos)
    return error("the application identifier \"" + std::string(identifier) + "\" is not a folder name");
  // The result is not normalized; the base already is, because it comes from xdg_base.
  return base + "/" + std::string(identifier);
}

// The paths of a call: a string, or a list of them, each bounded, none holding NUL.
Result<std::string> path_arg(const Invoke& call, std::string_view command, std::string_view key, bool required) {
  // An absent optional path comes back as an empty string, which callers read as "none".
  auto v = lookup(call, command, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) {
    if (!required) return std::string();
    return error(
        args_error(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  if (!(*v)->is_string()) return error(args_error(command, key, "invalid type: expected a string"));
  const auto& text = (*v)->get_ref<const std::string&>();
  // Length is checked before the NUL scan; both limits hold for every single path this facility
  // takes in.
  if (text.size() > kMaxPathBytes)
    return error(args_error(command, key, "longer than " + std::to_string(kMaxPathBytes) + " bytes"));
  if (text.find('\0') != std::string::npos) return error(args_error(command, key, "a path cannot hold a NUL byte"));
  return text;
}

Result<std::vector<std::string>> paths_arg(const Invoke& call, std::string_view command) {
  auto v = lookup(call, command, "paths");
  if (!v) return std::unexpected(v.error());
  if (!*v)
    return error(args_error(command, "paths", "command " + std::string(command) + " missing required key paths"));
  if (!(*v)->is_array()) return error(args_error(command, "paths", "invalid type: expected a list of strings"));
  // The count is bounded before any item is copied. Empty strings pass here, and join_paths and
  // resolve_paths skip them.
  if ((*v)->size() > kMaxPathSegments)
    return error(args_error(command, "paths", "more than " + std::to_string(kMaxPathSegments) + " paths"));
  std::vector<std::string> out;
  out.reserve((*v)->size());
  for (const auto& item : **v) {
    if (!item.is_string()) return error(args_error(command, "paths", "invalid type: expected a list of strings"));
    const auto& text = item.get_ref<const std::string&>();
    if (text.size() > kMaxPathBytes)
      return error(args_error(command, "paths", "a path longer than " + std::to_string(kMaxPathBytes) + " bytes"));
    if (text.find('\0') != std::string::npos)
      return error(args_error(command, "paths", "a path cannot hold a NUL byte"));
    out.push_back(text);
  }
  return out;
}

// Whether ".." segments take the path above where it starts (a leading "/" counts as no climb: it is joined).
bool climbs_out(std::string_view path) {
  // Counts depth, with ".." lowering it and "." ignored. "a/../.." goes 1, then 0, then climbs;
  // "a/b/../.." ends at 0 and stays inside. An empty path has no parts and never climbs.
  std::size_t depth = 0;
  for (auto part : components(path)) {
    if (part == ".") continue;
    if (part != "..") ++depth;
    else if (depth == 0) return true;
    else --depth;
  }
  return false;
}

// Caps only the results of resolve_directory, join and resolve; the single-path commands return
// without this check.
Result<Json> bounded(std::string_view command, std::string result) {
  if (result.size() > kMaxPathBytes)
    return error("the path that " + std::string(command) + " makes is longer than " + std::to_string(kMaxPathBytes) +
                 " bytes");
  return Json(std::move(result));
}

Result<Json> run_path_command(const PathSources& sources, std::string_view command, const Invoke& call,
                              const App& app) {
  // The folder name is limited to 64 bytes. The path is optional, and when it is absent or empty
  // the base itself is the answer.
  if (command == "resolve_directory") {
    auto directory = required_bounded_string(call, command, "directory", 64);
    if (!directory) return std::unexpected(directory.error());
    auto below = path_arg(call, command, "path", false);
    if (!below) return std::unexpected(below.error());
    auto base = base_directory(*directory, app.context().identifier, sources);
    if (!base) return std::unexpected(base.error());
    // Below its base, as the name says: a path that climbs out is not one.
    if (climbs_out(*below))
      return error(args_error(command, "path", "\"" + *below + "\" climbs out of the " + *directory + " folder"));
    // With base "/home/u/.config" and path "/x/./y", the leading slash is joined and normalized
    // away, giving "/home/u/.config/x/y".
    return bounded(command, below->empty() ? *base : join_paths({*base, *below}));
  }
  if (command == "join" || command == "resolve") {
    auto paths = paths_arg(call, command);
    if (!paths) return std::unexpected(paths.error());
    // join keeps every part, even those after an absolute one, while resolve starts over at the
    // rightmost absolute part.
    return bounded(command, command == "join" ? join_paths(*paths) : resolve_paths(*paths, sources.working_dir()));
  }
  // Every remaining command needs a path. Since path_facility lets through only the eight names, a
  // call reaching the end below is basename.
  auto path = path_arg(call, command, "path", true);
  if (!path) return std::unexpected(path.error());
  if (command == "normalize") return Json(normalize_path(*path));
  if (command == "dirname") return Json(dirname_of(*path));
  if (command == "extname") return Json(extname_of(*path));
  if (command == "is_absolute") return Json(is_absolute_path(*path));
  // basename
  auto ext = path_arg(call, command, "ext", false);
  if (!ext) return std::unexpected(ext.error());
  return Json(basename_of(*path, *ext));
}

// Gives "/" when the executable's path cannot be found; it is computed once, when the sources are
// built.
std::string executable_dir() {
  const auto exe = util::executable_path();
  if (exe.empty()) return "/";
  return dirname_of(exe.string());
}

}  // namespace

PathSources process_path_sources() {
  PathSources s;
  // Reads the live environment on each call, so a base folder reflects variables set after
  // startup.
  s.env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  s.read_file = [](const std::string& path) -> std::optional<std::string> {
    // Any failure of read_regular_file under its kMaxUserDirsBytes cap counts as an absent file,
    // so user folders then behave as unset.
    auto read = util::read_regular_file(path, kMaxUserDirsBytes);
    if (!read) return std::nullopt;
    return std::move(read->text);
  };
  s.home_of_user = [] { return util::password_database_home().value_or("/"); };
  s.working_dir = [] {
    // When getcwd fails, for instance because the name does not fit in PATH_MAX bytes, the answer
    // is "/" and resolve works from the root.
    std::array<char, PATH_MAX> buffer{};
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    return std::string("/");
  };
  s.resource_dir = executable_dir();
  return s;
}

std::vector<std::string_view> base_directory_names() { return {kBaseNames.begin(), kBaseNames.end()}; }

Result<std::string> base_directory(std::string_view name, std::string_view identifier, const PathSources& s) {
  if (name == "home") return home(s);
  if (name == "data") return xdg_base(s, "XDG_DATA_HOME", ".local/share");
  if (name == "config") return xdg_base(s, "XDG_CONFIG_HOME", ".config");
  if (name == "cache") return xdg_base(s, "XDG_CACHE_HOME", ".cache");
  // The runtime folder has no fallback under home: without an absolute XDG_RUNTIME_DIR the call
  // fails.
  if (name == "runtime") {
    if (auto v = absolute_env(s, "XDG_RUNTIME_DIR")) return *v;
    return error("the runtime folder is unknown: XDG_RUNTIME_DIR is not set to an absolute path");
  }
  if (name == "resource") return normalize_path(s.resource_dir);
  if (name == "appConfig") return app_folder(identifier, xdg_base(s, "XDG_CONFIG_HOME", ".config"));
  if (name == "appData") return app_folder(identifier, xdg_base(s, "XDG_DATA_HOME", ".local/share"));
  if (name == "appCache") return app_folder(identifier, xdg_base(s, "XDG_CACHE_HOME", ".cache"));
  // appLog sits inside appData: identifier "app" with data "/home/u/.local/share" gives
  // "/home/u/.local/share/app/logs".
  if (name == "appLog") {
    auto data = app_folder(identifier, xdg_base(s, "XDG_DATA_HOME", ".local/share"));
    if (!data) return data;
    return *data + "/logs";
  }
  // A name matching no entry of kUserDirs falls through this loop to the unknown-folder error.
  for (const auto& dir : kUserDirs) {
    if (dir.name != name) continue;
    if (auto found = user_dir(s, dir.key)) return *found;
    // Only the desktop has a fallback of its own; the others are whatever the user set up.
    if (name == "desktop") return normalize_path(home(s) + "/Desktop");
    return error("the " + std::string(name) + " folder is not set: no XDG_" + std::string(dir.key) +
                 "_DIR in user-dirs.dirs");
  }
  std::string known;
  for (auto n : kBaseNames) known += (known.empty() ? "" : ", ") + std::string(n);
  return error(args_error("resolve_directory", "directory",
                          "unknown folder \"" + std::string(name) + "\", expected one of " + known));
}

// "." parts drop, and ".." removes the part before it. At the root ".." is dropped, while a
// relative path keeps leading ".." parts. So "a/../../b" gives "../b", "/../x" gives "/x", and an
// empty path gives ".".
std::string normalize_path(std::string_view path) {
  const bool absolute = is_absolute_path(path);
  std::vector<std::string_view> kept;
  for (auto part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!absolute) kept.push_back(part);
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // Only a relative path can end up empty here; an absolute one is at least "/".
  if (out.empty()) out = ".";
  return out;
}

// Empty parts are skipped and the rest joined with '/' before normalizing, so a later absolute
// part does not reset the path: {"/a", "/b"} gives "/a/b", and an all-empty list gives ".".
std::string join_paths(const std::vector<std::string>& paths) {
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& paths, std::string_view working_dir) {
  // From the right, up to the first absolute path; the working folder when none is.
  std::vector<std::string> used;
  bool absolute = false;
  // Walks from the right and stops after taking the first absolute part. {"/a", "b", "/c", "d"}
  // keeps "/c" and "d" and gives "/c/d"; {"b"} with working folder "/w" gives "/w/b".
  for (auto it = paths.rbegin(); it != paths.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    used.insert(used.begin(), *it);
    absolute = is_absolute_path(*it);
  }
  if (!absolute) used.insert(used.begin(), std::string(working_dir));
  return join_paths(used);
}

// Trailing slashes go first: "/a/b/" gives "/a", "/a" gives "/", and both "a" and "" give ".".
// "a//b" gives "a", because the leftover slash is stripped again.
std::string dirname_of(std::string_view path) {
  std::string_view p = strip_trailing_slashes(path);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(strip_trailing_slashes(slash == 0 ? p.substr(0, 1) : p.substr(0, slash)));
}

// "/" and "" give an empty name. ext is removed only when the name is longer than it: "a.txt" with
// ".txt" gives "a", but ".txt" stays ".txt".
std::string basename_of(std::string_view path, std::string_view ext) {
  std::string_view p = strip_trailing_slashes(path);
  if (p == "/") return "";
  const auto slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

std::string extname_of(std::string_view path) {
  const std::string base = basename_of(path);
  const auto dot = base.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot == 0) return "";
  // Returns the text after the last dot, without the dot: "a.tar.gz" gives "gz", and "a." gives an
  // empty string.
  return base.substr(dot + 1);
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

Facility path_facility(PathSources sources) {
  // Shared and const, so every copy of the handler reads the same sources.
  auto shared = std::make_shared<const PathSources>(std::move(sources));
  return Facility{
      "path", {}, [shared](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
        // Any other command returns false, reporting it as not handled here.
        if (command != "resolve_directory" && command != "resolve" && command != "normalize" && command != "join" &&
            command != "dirname" && command != "extname" && command != "basename" && command != "is_absolute")
          return false;
        // Errors from run_path_command go back through answer just as results do, and the command
        // still counts as handled.
        answer(r, run_path_command(*shared, command, call, app));
        return true;
      }};
}

}  // namespace shell::facilities
