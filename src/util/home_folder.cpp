#include "util/home_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace util {

std::optional<std::string> password_database_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 16384;
  // An entry larger than the hint (long home paths, NSS modules) asks for more room; 1 MiB is plenty.
  for (; size <= (1u << 20); size *= 2) {
    std::vector<char> buffer(size);
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) continue;
    if (rc != 0 || !found || !found->pw_dir) return std::nullopt;
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

namespace {

std::filesystem::path normal(const std::string& absolute) {
  auto p = std::filesystem::path(absolute).lexically_normal();
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // "/home/ada/" names the same folder
  return p;
}

}  // namespace

std::filesystem::path home_folder(const char* home_variable,
                                  const std::function<std::optional<std::string>()>& password_database) {
  if (home_variable && *home_variable == '/') return normal(home_variable);
  if (auto home = password_database(); home && home->starts_with('/')) return normal(*home);
  return {};
}

std::filesystem::path home_folder() { return home_folder(std::getenv("HOME"), password_database_home); }

}  // namespace util
