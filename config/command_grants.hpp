#pragma once
// Which built-in commands the windows may call: one key per command ("plugin:<facility>|<command>"), each
// with its grants, resolved from the permissions the windows were given.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_labels.hpp"
#include "config/glob.hpp"
#include "config/permission_catalog.hpp"

namespace app_lib::config {

// The application's own content.
struct LocalExecution {};
// Any other page whose address the pattern matches.
struct RemoteExecution {
  GlobPattern url;
};
using ExecutionContext = std::variant<LocalExecution, RemoteExecution>;

struct CommandGrant {
  ExecutionContext execution_context;
  std::vector<GlobPattern> window_patterns;
  std::vector<GlobPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;  // into CommandGrantTable::scopes_by_ref
};

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Command key -> its grants; keys in byte order.
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct CommandGrantTable {
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, ScopeValues> scopes_by_ref;
  std::map<std::string, ScopeValues, std::less<>> scopes_by_facility;
  bool app_manifest_present = false;  // whether the program's own commands are under grant control
};

// The labels of the two windows, the patterns every built-in grant carries.
inline const std::vector<std::string> kDefaultWindowPatterns = {std::string(kMainWindow),
                                                                std::string(kQuickDumpWindow)};

// The permissions given to the windows, as references "<facility key>:<permission or group identifier>"
// ("core:default", "process:allow-restart"). Each reference yields one grant per command it reaches; a
// command reached through several references gets several equal grants.
std::span<const std::string_view> granted_permissions();

// "core:window" -> "window"; plugin facility keys stay as they are.
std::string_view facility_name(std::string_view facility_key);
// "plugin:" + facility name + "|" + command.
std::string command_key(std::string_view facility_key, std::string_view command);

// Resolves `references` against the catalog and builds one grant per command reached, each with the
// window patterns compiled from `window_patterns`, local, without webview patterns or scope. Fails with a
// readable text when a pattern does not compile or a reference names nothing in the catalog.
std::expected<CommandGrantTable, std::string> resolve_command_grants(const PermissionCatalog& catalog,
                                                                     std::span<const std::string_view> references,
                                                                     const std::vector<std::string>& window_patterns);

// The table of this program: granted_permissions() for the given window patterns.
std::expected<CommandGrantTable, std::string> build_command_grants(
    const PermissionCatalog& catalog, const std::vector<std::string>& window_patterns = kDefaultWindowPatterns);

}  // namespace app_lib::config
