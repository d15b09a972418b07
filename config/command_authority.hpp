#pragma once
// The object the shell asks whether a built-in command may run: the catalog (kept, never consulted) and
// the resolved grants. Immutable once built, so concurrent checks need no lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/command_grants.hpp"
#include "config/permission_catalog.hpp"
#include "shell/context.hpp"

namespace app_lib::config {

// Who makes a call: a page of the application's own content, or another page with its address.
struct LocalCaller {};
struct RemoteCaller {
  std::string url;
};
using Caller = std::variant<LocalCaller, RemoteCaller>;

// Room for the values a scope lookup resolves; no grant of this program carries a scope.
struct ScopeCache {
  std::optional<ScopeValues> resolved;
};

struct ScopeStore {
  std::map<std::uint64_t, ScopeValues> by_ref;
  std::map<std::string, ScopeValues, std::less<>> by_facility;
  std::map<std::uint64_t, ScopeCache> ref_caches;  // one per key of by_ref
  ScopeCache facility_cache;
};

class CommandAuthority final : public shell::CallAdmission {
 public:
  CommandAuthority(PermissionCatalog catalog, CommandGrantTable table);

  // The key's grants that match the call, or nothing when the command is denied, has no key, or no grant
  // matches. A grant matches when its execution context fits the caller and one of its webview patterns
  // matches the webview label or one of its window patterns the window label.
  std::optional<std::vector<CommandGrant>> find_matching_grants(std::string_view command, std::string_view window_label,
                                                                std::string_view webview_label,
                                                                const Caller& caller) const;

  // Each window of the shell holds one webview under its own label. The shell does not pass a remote
  // page's address; no grant is remote, so remote callers find nothing either way.
  bool allows_builtin(const shell::Invoke& call) const override;

  const PermissionCatalog& catalog() const { return catalog_; }
  const GrantMap& allowed() const { return allowed_; }
  const GrantMap& denied() const { return denied_; }
  const ScopeStore& scope_store() const { return scope_store_; }
  bool app_manifest_present() const { return app_manifest_present_; }

 private:
  PermissionCatalog catalog_;
  GrantMap allowed_;
  GrantMap denied_;
  ScopeStore scope_store_;
  bool app_manifest_present_ = false;
};

}  // namespace app_lib::config
