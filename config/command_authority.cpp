#include "config/command_authority.hpp"

#include <algorithm>

namespace app_lib::config {
namespace {

bool context_fits(const ExecutionContext& context, const Caller& caller) {
  if (std::holds_alternative<LocalExecution>(context)) return std::holds_alternative<LocalCaller>(caller);
  const auto* remote = std::get_if<RemoteCaller>(&caller);
  return remote && std::get<RemoteExecution>(context).url.matches(remote->url);
}

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns, [&](const GlobPattern& p) { return p.matches(label); });
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label, std::string_view webview_label,
                   const Caller& caller) {
  return context_fits(grant.execution_context, caller) &&
         (any_matches(grant.webview_patterns, webview_label) || any_matches(grant.window_patterns, window_label));
}

}  // namespace

CommandAuthority::CommandAuthority(PermissionCatalog catalog, CommandGrantTable table)
    : catalog_(std::move(catalog)),
      allowed_(std::move(table.allowed)),
      denied_(std::move(table.denied)),
      app_manifest_present_(table.app_manifest_present) {
  scope_store_.by_ref = std::move(table.scopes_by_ref);
  scope_store_.by_facility = std::move(table.scopes_by_facility);
  for (const auto& entry : scope_store_.by_ref) scope_store_.ref_caches.emplace(entry.first, ScopeCache{});
}

std::optional<std::vector<CommandGrant>> CommandAuthority::find_matching_grants(std::string_view command,
                                                                                std::string_view window_label,
                                                                                std::string_view webview_label,
                                                                                const Caller& caller) const {
  if (auto refused = denied_.find(command); refused != denied_.end()) {
    for (const CommandGrant& grant : refused->second)
      if (grant_matches(grant, window_label, webview_label, caller)) return std::nullopt;
  }
  auto granted = allowed_.find(command);
  if (granted == allowed_.end()) return std::nullopt;
  std::vector<CommandGrant> matching;
  for (const CommandGrant& grant : granted->second)
    if (grant_matches(grant, window_label, webview_label, caller)) matching.push_back(grant);
  if (matching.empty()) return std::nullopt;
  return matching;
}

bool CommandAuthority::allows_builtin(const shell::Invoke& call) const {
  Caller caller = call.local_origin ? Caller{LocalCaller{}} : Caller{RemoteCaller{}};
  return find_matching_grants(call.name, call.window_label, call.window_label, caller).has_value();
}

}  // namespace app_lib::config
