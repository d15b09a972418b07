#pragma once
// The built-in "path" facility: the user's base folders (XDG), the application's own folders under its
// identifier, the resource folder, and pure path arithmetic on POSIX paths (docs/facility_commands.md).
// Paths are computed and returned; nothing is created or opened but the user-dirs.dirs settings file.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::facilities {

inline constexpr std::size_t kMaxPathBytes = 4096;    // one path, given or made
inline constexpr std::size_t kMaxPathSegments = 256;  // paths given to join and resolve
inline constexpr std::size_t kMaxUserDirsBytes = 64 * 1024;

// Where the base folders come from; the process's own by default, the tests' own in tests.
struct PathSources {
  std::function<std::optional<std::string>(const std::string& name)> env;
  // The contents of a small settings file, or nothing when it cannot be read (at most kMaxUserDirsBytes).
  std::function<std::optional<std::string>(const std::string& path)> read_file;
  std::function<std::string()> home_of_user;  // the password database's home, when HOME is unset
  std::function<std::string()> working_dir;
  std::string resource_dir;  // the executable's folder
};

PathSources process_path_sources();

// A base folder by its name ("data", "appConfig", ...; the list is in docs/facility_commands.md).
Result<std::string> base_directory(std::string_view name, std::string_view identifier, const PathSources& sources);
std::vector<std::string_view> base_directory_names();

std::string normalize_path(std::string_view path);
std::string join_paths(const std::vector<std::string>& paths);
std::string resolve_paths(const std::vector<std::string>& paths, std::string_view working_dir);
std::string dirname_of(std::string_view path);
std::string basename_of(std::string_view path, std::string_view ext = {});
std::string extname_of(std::string_view path);
bool is_absolute_path(std::string_view path);

Facility path_facility(PathSources sources = process_path_sources());

}  // namespace shell::facilities
