#include "config/command_grants.hpp"

namespace app_lib::config {
namespace {

// Both windows get the same references. "core:default" reaches the default groups of the framework's own
// facilities; listing one of those groups again, or a single permission, adds a further grant for the
// commands it allows. The counts per key are part of the table even though equal grants never change a
// check's outcome.
constexpr std::string_view kGrantedPermissions[] = {
    "core:default",
    "core:app:default",
    "core:event:default",
    "core:image:default",
    "core:menu:default",
    "core:path:default",
    "core:resources:default",
    "core:tray:default",
    "core:webview:default",
    "core:window:default",
    "core:webview:default",
    "core:window:default",
    "core:window:allow-is-minimized",
    "core:window:allow-is-visible",
    "core:window:allow-center",
    "core:window:allow-close",
    "core:window:allow-hide",
    "core:window:allow-minimize",
    "core:window:allow-set-focus",
    "core:window:allow-show",
    "core:window:allow-start-dragging",
    "core:window:allow-toggle-maximize",
    "core:window:allow-unminimize",
    "autostart:default",
    "deep-link:default",
    "global-shortcut:allow-is-registered",
    "global-shortcut:allow-register",
    "global-shortcut:allow-unregister",
    "global-shortcut:allow-unregister-all",
    "notification:default",
    "process:default",
    "process:allow-restart",
    "updater:default",
    "updater:allow-check",
    "updater:allow-download-and-install",
};

// Groups may name other groups; a loop in the data must not recurse forever.
constexpr int kMaxGroupDepth = 8;

struct Counts {
  std::map<std::string, std::size_t, std::less<>> allowed;
  std::map<std::string, std::size_t, std::less<>> denied;
};

std::expected<void, std::string> resolve(const PermissionCatalog& catalog, std::string_view manifest_key,
                                         std::string_view identifier, int depth, Counts& counts);

std::expected<void, std::string> resolve_reference(const PermissionCatalog& catalog, std::string_view reference,
                                                   int depth, Counts& counts) {
  auto colon = reference.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected("permission reference \"" + std::string(reference) + "\" names no facility");
  return resolve(catalog, reference.substr(0, colon), reference.substr(colon + 1), depth, counts);
}

std::expected<void, std::string> resolve(const PermissionCatalog& catalog, std::string_view manifest_key,
                                         std::string_view identifier, int depth, Counts& counts) {
  const std::string qualified = std::string(manifest_key) + ":" + std::string(identifier);
  auto unknown = [&] { return std::unexpected("unknown permission \"" + qualified + "\""); };
  auto manifest = catalog.find(manifest_key);
  if (manifest == catalog.end()) return unknown();
  const FacilityManifest& m = manifest->second;

  if (auto entry = m.permissions.find(identifier); entry != m.permissions.end()) {
    for (const std::string& command : entry->second.allowed_commands)
      ++counts.allowed[command_key(manifest_key, command)];
    for (const std::string& command : entry->second.denied_commands)
      ++counts.denied[command_key(manifest_key, command)];
    return {};
  }

  const PermissionGroup* group = nullptr;
  if (m.default_group && m.default_group->identifier == identifier) {
    group = &*m.default_group;
  } else if (auto g = m.groups.find(identifier); g != m.groups.end()) {
    group = &g->second;
  }
  if (!group) return unknown();
  if (depth >= kMaxGroupDepth) return std::unexpected("permission groups nest too deeply at \"" + qualified + "\"");
  for (const std::string& member : group->members) {
    auto result = member.find(':') == std::string::npos ? resolve(catalog, manifest_key, member, depth + 1, counts)
                                                        : resolve_reference(catalog, member, depth + 1, counts);
    if (!result) return result;
  }
  return {};
}

std::expected<CommandGrant, std::string> make_grant(const std::vector<std::string>& window_patterns) {
  CommandGrant grant;
  grant.execution_context = LocalExecution{};
  grant.window_patterns.reserve(window_patterns.size());
  for (const std::string& text : window_patterns) {
    auto pattern = GlobPattern::compile(text);
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    grant.window_patterns.push_back(std::move(*pattern));
  }
  return grant;
}

// In key order, each key with its number of grants, every grant compiled afresh.
std::expected<GrantMap, std::string> materialise(const std::map<std::string, std::size_t, std::less<>>& counts,
                                                 const std::vector<std::string>& window_patterns) {
  GrantMap map;
  for (const auto& [key, count] : counts) {
    std::vector<CommandGrant> grants;
    grants.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto grant = make_grant(window_patterns);
      if (!grant) return std::unexpected(std::move(grant.error()));
      grants.push_back(std::move(*grant));
    }
    map.emplace_hint(map.end(), key, std::move(grants));
  }
  return map;
}

}  // namespace

std::span<const std::string_view> granted_permissions() { return kGrantedPermissions; }

std::string_view facility_name(std::string_view facility_key) {
  constexpr std::string_view core = "core:";
  return facility_key.starts_with(core) ? facility_key.substr(core.size()) : facility_key;
}

std::string command_key(std::string_view facility_key, std::string_view command) {
  std::string key = "plugin:";
  key += facility_name(facility_key);
  key += '|';
  key += command;
  return key;
}

std::expected<CommandGrantTable, std::string> resolve_command_grants(const PermissionCatalog& catalog,
                                                                     std::span<const std::string_view> references,
                                                                     const std::vector<std::string>& window_patterns) {
  Counts counts;
  for (std::string_view reference : references) {
    auto resolved = resolve_reference(catalog, reference, 0, counts);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
  }
  CommandGrantTable table;
  auto allowed = materialise(counts.allowed, window_patterns);
  if (!allowed) return std::unexpected(std::move(allowed.error()));
  auto denied = materialise(counts.denied, window_patterns);
  if (!denied) return std::unexpected(std::move(denied.error()));
  table.allowed = std::move(*allowed);
  table.denied = std::move(*denied);
  return table;
}

std::expected<CommandGrantTable, std::string> build_command_grants(const PermissionCatalog& catalog,
                                                                   const std::vector<std::string>& window_patterns) {
  return resolve_command_grants(catalog, kGrantedPermissions, window_patterns);
}

}  // namespace app_lib::config
