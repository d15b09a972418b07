#pragma once
// The safety checks a folder must pass before it is shared, as one pure function over its canonical path.
// Two tables: the Windows one (check form, system prefixes, profile root, credential folders) and a Linux
// one of the same intent (root, system folders, the home root and a user's home itself, credential folders).
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::lan_storage {

enum class PathFlavour { Windows, Linux };

inline constexpr std::string_view kDriveRootRefused =
    "Security Error: Mounting raw drive roots (e.g. C:\\) is strictly prohibited";
inline constexpr std::string_view kSystemFolderRefused =
    "Security Error: Mounting Windows system directories is prohibited";
inline constexpr std::string_view kProfileRootRefused =
    "Security Error: Mounting entire user profile root is prohibited. Please select a specific subfolder.";
inline constexpr std::string_view kCredentialFolderRefused =
    "Security Error: Mounting sensitive user configuration or credential directories is prohibited";

// Windows: without every leading "\\?\", upper-cased (full mapping), without "X:" when the second character
// is ":". Linux: upper-cased.
std::string mount_check_form(std::string_view canonical, PathFlavour flavour);

// The refusal text for a canonical path, or nothing when it may be mounted. `home` is the user's canonical
// home folder (Linux only; empty when unknown).
std::optional<std::string_view> mount_path_refusal(std::string_view canonical, PathFlavour flavour,
                                                   std::string_view home = {});

// The label of a mount made without one: the last component of the path as written, else "Local Folder".
std::string default_mount_label(std::string_view path_as_written);

}  // namespace app_lib::lan_storage
