#pragma once
// The user's home folder, as every part of the program that writes below it must agree on it: $HOME when it
// holds an absolute path, else the password database's home of our real uid. A start from a unit or from cron
// may come without HOME, and a relative one would put files below whatever folder the program started in.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace util {

// Empty when neither source gives an absolute path.
std::filesystem::path home_folder();

// The same rule over given sources.
std::filesystem::path home_folder(const char* home_variable,
                                  const std::function<std::optional<std::string>()>& password_database_home);

// The password database's home of our real uid (getpwuid_r); nothing when there is no entry.
std::optional<std::string> password_database_home();

}  // namespace util
