#pragma once
// What each facility offers: for every command an "allow-" and a "deny-" permission, and a default group.
// Kept by the command authority for the application's life; no check consults it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::config {

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;  // positive when present
};

struct PermissionGroup {
  std::string identifier;
  std::string description;
  // In their own order. A bare identifier names an entry of the same manifest; "<facility key>:<group>"
  // names another manifest's group.
  std::vector<std::string> members;
};

struct FacilityManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry, std::less<>> permissions;  // by identifier, byte order
  std::map<std::string, PermissionGroup, std::less<>> groups;       // named groups besides the default
  std::optional<nlohmann::json> scope_schema;
};

// Facility key -> manifest, in byte order of the keys ("core" before "core:app").
using PermissionCatalog = std::map<std::string, FacilityManifest, std::less<>>;

// The built-in catalog, derived from its compact description. Cannot fail.
PermissionCatalog build_permission_catalog();

// "set_icon" -> "set-icon": the part of a permission identifier that names its command.
std::string permission_suffix(std::string_view command);

}  // namespace app_lib::config
