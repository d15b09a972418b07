/*
 * Checks the permission catalog: a map from facility key to manifest, where each manifest maps
 * identifiers, in byte order, to allow or deny entries for one command and carries a default group
 * of members. A fixture builds the catalog once and gives every test the same instance, plus
 * helpers that flatten a manifest into its commands or its identifiers. The tests pin the key
 * order, counts per manifest and in total, the rule that each command has exactly one allow and
 * one deny entry, who may sit in a default group, the ends and neighbours in identifier order, and
 * the longest and shortest identifiers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/permission_catalog.hpp"

namespace {

using namespace app_lib::config;

class PermissionCatalogTest : public testing::Test {
 protected:
  static const PermissionCatalog& catalog() {
    // A function-local static is built on the first call only, so every test reads one shared,
    // unchanged catalog.
    static const PermissionCatalog c = build_permission_catalog();
    return c;
  }
  // at() throws for an unknown key, so a misspelt key in a table below fails the test instead of
  // reading an empty manifest.
  static const FacilityManifest& manifest(const std::string& key) { return catalog().at(key); }

  // The commands a manifest offers: those of its allow entries, in identifier order.
  static std::vector<std::string> commands(const FacilityManifest& m) {
    // Deny entries add nothing here because their allowed_commands list is empty, which is why
    // each manifest's command count is half its entry count.
    std::vector<std::string> out;
    for (const auto& [id, entry] : m.permissions)
      for (const auto& c : entry.allowed_commands) out.push_back(c);
    return out;
  }
  // Map iteration order, which the tests below treat as byte order of the identifiers.
  static std::vector<std::string> identifiers(const FacilityManifest& m) {
    std::vector<std::string> out;
    for (const auto& [id, entry] : m.permissions) out.push_back(id);
    return out;
  }
};

// "core" comes before "core:app" because a prefix sorts before its extensions.
TEST_F(PermissionCatalogTest, KeysInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, m] : catalog()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                      "deep-link", "global-shortcut", "log", "notification", "process", "updater"}));
}

// For every row, permissions is twice commands, one allow and one deny entry per command. Members
// follow no such rule: "core" has no commands but 9 members, and "global-shortcut" has 5 commands
// and no members. The totals are 17 manifests, 198 commands, 396 = 2 × 198 entries and 128
// members.
TEST_F(PermissionCatalogTest, CountsPerManifestAndInAll) {
  struct Row {
    const char* key;
    std::size_t commands, permissions, members;
  } rows[] = {
      {"autostart", 3, 6, 3},        {"core", 0, 0, 9},
      {"core:app", 15, 30, 8},       {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},      {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},       {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12},     {"core:webview", 18, 36, 4},
      {"core:window", 78, 156, 28},  {"deep-link", 4, 8, 1},
      {"global-shortcut", 5, 10, 0}, {"log", 1, 2, 1},
      {"notification", 16, 32, 16},  {"process", 2, 4, 2},
      {"updater", 4, 8, 4},
  };
  std::size_t all_commands = 0, all_entries = 0, all_members = 0;
  for (const auto& [key, m] : catalog()) {
    all_commands += commands(m).size();
    all_entries += m.permissions.size();
    // A missing default group counts as zero here, while the row loop below requires one for every
    // listed key.
    all_members += m.default_group ? m.default_group->members.size() : 0;
  }
  for (const Row& r : rows) {
    const FacilityManifest& m = manifest(r.key);
    EXPECT_EQ(commands(m).size(), r.commands) << r.key;
    EXPECT_EQ(m.permissions.size(), r.permissions) << r.key;
    ASSERT_TRUE(m.default_group) << r.key;
    EXPECT_EQ(m.default_group->members.size(), r.members) << r.key;
  }
  EXPECT_EQ(catalog().size(), 17u);
  EXPECT_EQ(all_commands, 198u);
  EXPECT_EQ(all_entries, 396u);
  EXPECT_EQ(all_members, 128u);
}

// Each command has its allow and deny entry and nothing else; groups and schemas are absent.
TEST_F(PermissionCatalogTest, EveryEntryFollowsTheTwoEntryRule) {
  for (const auto& [key, m] : catalog()) {
    EXPECT_TRUE(m.groups.empty()) << key;
    EXPECT_FALSE(m.scope_schema) << key;
    ASSERT_TRUE(m.default_group) << key;
    EXPECT_EQ(m.default_group->identifier, "default") << key;
    EXPECT_EQ(m.default_group->description, "") << key;
    for (const auto& [id, e] : m.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(e.identifier, id);
      // Exactly one command per entry, counting both lists together.
      EXPECT_EQ(e.allowed_commands.size() + e.denied_commands.size(), 1u);
      const bool allow = id.starts_with("allow-");
      EXPECT_TRUE(allow || id.starts_with("deny-"));
      const auto& named = allow ? e.allowed_commands : e.denied_commands;
      ASSERT_EQ(named.size(), 1u);
      // The identifier is the prefix plus permission_suffix of its command: "toolkit_version" in
      // core:app pairs with "allow-toolkit-version".
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + permission_suffix(named[0]));
      // The twin entry exists for the same command.
      const std::string twin = (allow ? "deny-" : "allow-") + permission_suffix(named[0]);
      ASSERT_TRUE(m.permissions.contains(twin));
      // The twin names the same command in the opposite list.
      EXPECT_EQ(allow ? m.permissions.at(twin).denied_commands : m.permissions.at(twin).allowed_commands, named);
      EXPECT_FALSE(e.description || e.scope_allow || e.scope_deny || e.platforms || e.version);
    }
  }
}

// No member repeats and none is a deny entry. Members of "core" are references to other manifests'
// default groups. Members of any other manifest must be its own allow entries.
TEST_F(PermissionCatalogTest, DefaultGroupsNameOwnAllowEntriesOrOtherDefaultGroups) {
  for (const auto& [key, m] : catalog()) {
    SCOPED_TRACE(key);
    const auto& members = m.default_group->members;
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size()) << "a member repeats";
    for (const std::string& member : members) {
      EXPECT_FALSE(member.starts_with("deny-")) << member;
      if (key == "core") {
        ASSERT_TRUE(member.ends_with(":default")) << member;
        // "core:path:default" loses its 8-character ":default" suffix to give "core:path", which
        // must be a catalog key other than "core" itself.
        const std::string other = member.substr(0, member.size() - std::string(":default").size());
        EXPECT_TRUE(catalog().contains(other) && other != "core") << member;
        EXPECT_FALSE(m.permissions.contains(member));
      } else {
        EXPECT_TRUE(member.starts_with("allow-") && m.permissions.contains(member)) << member;
      }
    }
  }
  // This order is neither byte order nor key order, so the whole sequence is pinned.
  EXPECT_EQ(manifest("core").default_group->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// Identifier ends come from the map's begin and rbegin, while group ends come from the member
// list. Group order differs from identifier order: core:app's group starts with allow-version.
// Where a manifest has one command, such as core:resources or log, all four columns name the same
// entry or its twin.
TEST_F(PermissionCatalogTest, FirstAndLastIdentifiersAndGroupEnds) {
  struct Row {
    const char* key;
    const char* first_id;
    const char* last_id;
    const char* first_member;
    const char* last_member;
  } rows[] = {
      {"autostart", "allow-disable", "deny-is-enabled", "allow-enable", "allow-is-enabled"},
      {"core:app", "allow-app-hide", "deny-version", "allow-version", "allow-supports-multiple-windows"},
      {"core:event", "allow-emit", "deny-unlisten", "allow-listen", "allow-emit-to"},
      {"core:image", "allow-from-bytes", "deny-size", "allow-new", "allow-size"},
      {"core:menu", "allow-append", "deny-text", "allow-new", "allow-set-icon"},
      {"core:path", "allow-basename", "deny-resolve-directory", "allow-resolve-directory", "allow-is-absolute"},
      {"core:resources", "allow-close", "deny-close", "allow-close", "allow-close"},
      {"core:tray", "allow-get-by-id", "deny-set-visible", "allow-new", "allow-set-show-menu-on-left-click"},
      {"core:webview", "allow-clear-all-browsing-data", "deny-webview-size", "allow-get-all-webviews",
       "allow-internal-toggle-devtools"},
      {"core:window", "allow-activity-name", "deny-unminimize", "allow-get-all-windows",
       "allow-internal-toggle-maximize"},
      {"deep-link", "allow-get-current", "deny-unregister", "allow-get-current", "allow-get-current"},
      {"log", "allow-log", "deny-log", "allow-log", "allow-log"},
      {"notification", "allow-batch", "deny-show", "allow-is-permission-granted", "allow-permission-state"},
      {"process", "allow-exit", "deny-restart", "allow-exit", "allow-restart"},
      {"updater", "allow-check", "deny-install", "allow-check", "allow-download-and-install"},
  };
  for (const Row& r : rows) {
    const FacilityManifest& m = manifest(r.key);
    EXPECT_EQ(m.permissions.begin()->first, r.first_id) << r.key;
    EXPECT_EQ(m.permissions.rbegin()->first, r.last_id) << r.key;
    EXPECT_EQ(m.default_group->members.front(), r.first_member) << r.key;
    EXPECT_EQ(m.default_group->members.back(), r.last_member) << r.key;
  }
  // Kept out of the table because its group is empty, so front() and back() may not be called; its
  // allow entries still exist.
  const FacilityManifest& shortcuts = manifest("global-shortcut");
  EXPECT_EQ(shortcuts.permissions.begin()->first, "allow-is-registered");
  EXPECT_EQ(shortcuts.permissions.rbegin()->first, "deny-unregister-all");
  EXPECT_TRUE(shortcuts.default_group->members.empty());
  EXPECT_TRUE(shortcuts.permissions.contains("allow-register-all"));
}

// Byte order: a hyphen sorts before a letter, a prefix before its extensions, every "allow-" before "deny-".
TEST_F(PermissionCatalogTest, IdentifiersSortByBytes) {
  struct Pair {
    const char* key;
    const char* before;
    const char* after;
  } pairs[] = {
      {"core:window", "allow-set-max-size", "allow-set-maximizable"},
      {"core:window", "allow-set-min-size", "allow-set-minimizable"},
      {"core:window", "allow-set-size", "allow-set-size-constraints"},
      {"core:window", "allow-set-title", "allow-set-title-bar-style"},
      {"core:window", "allow-is-maximizable", "allow-is-maximized"},
      {"core:window", "allow-theme", "allow-title"},
      {"core:window", "allow-unminimize", "deny-activity-name"},
      {"global-shortcut", "allow-register", "allow-register-all"},
      {"core:webview", "allow-create-webview", "allow-create-webview-window"},
      {"updater", "allow-download", "allow-download-and-install"},
      {"updater", "allow-download-and-install", "allow-install"},
      {"core:tray", "allow-set-icon", "allow-set-icon-as-template"},
      {"core:tray", "allow-set-icon-as-template", "allow-set-icon-with-as-template"},
      {"core:tray", "allow-set-icon-with-as-template", "allow-set-menu"},
      {"core:app", "allow-supports-multiple-windows", "allow-toolkit-version"},
      {"core:app", "allow-toolkit-version", "allow-version"},
  };
  for (const Pair& p : pairs) {
    auto ids = identifiers(manifest(p.key));
    auto a = std::ranges::find(ids, p.before), b = std::ranges::find(ids, p.after);
    ASSERT_NE(a, ids.end()) << p.before;
    ASSERT_NE(b, ids.end()) << p.after;
    // Adjacency, not just order, is required. In "allow-set-max-size" against
    // "allow-set-maximizable", the hyphen (0x2D) at the first difference sorts before "i" (0x69).
    // The last window allow entry sits directly before the first deny entry.
    EXPECT_EQ(std::next(a), b) << p.before << " then " << p.after;
  }
}

// In command order toolkit_version falls between supports_multiple_windows and version, and its
// allow entry is the third member of core:app's default group.
TEST_F(PermissionCatalogTest, FrameworkVersionQuerySitsBetweenItsNeighbours) {
  const auto cmds = commands(manifest("core:app"));
  auto it = std::ranges::find(cmds, "toolkit_version");
  ASSERT_NE(it, cmds.end());
  EXPECT_EQ(*std::prev(it), "supports_multiple_windows");
  EXPECT_EQ(*std::next(it), "version");
  EXPECT_EQ(manifest("core:app").default_group->members[2], "allow-toolkit-version");
}

// Each group member is mapped to its one allowed command. The commands left over are split by the
// "set_" prefix: 78 commands minus 28 members leaves 50, of which 36 are setters and the 14 others
// are listed in identifier order.
TEST_F(PermissionCatalogTest, WindowDefaultGroupLeavesOutEverySetterAndTheActions) {
  const FacilityManifest& m = manifest("core:window");
  std::set<std::string> in_group;
  for (const auto& id : m.default_group->members) {
    // at() also throws if a member names no entry, so a dangling member fails here.
    ASSERT_EQ(m.permissions.at(id).allowed_commands.size(), 1u);
    in_group.insert(m.permissions.at(id).allowed_commands[0]);
  }
  std::vector<std::string> setters, others;
  for (const auto& c : commands(m)) {
    if (in_group.contains(c)) continue;
    (c.starts_with("set_") ? setters : others).push_back(c);
  }
  EXPECT_EQ(setters.size(), 36u);
  EXPECT_EQ(others, (std::vector<std::string>{"center", "close", "create", "destroy", "hide", "maximize", "minimize",
                                              "request_user_attention", "show", "start_dragging",
                                              "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"}));
  EXPECT_TRUE(in_group.contains("internal_toggle_maximize"));
}

// The lambda scans every identifier of the given manifests and keeps the set of ids at the longest
// and at the shortest length seen.
TEST_F(PermissionCatalogTest, LongestAndShortestIdentifiers) {
  auto extremes = [&](const std::vector<std::string>& keys) {
    // Starting shortest at SIZE_MAX lets the first identifier set it.
    std::size_t longest = 0, shortest = SIZE_MAX;
    std::set<std::string> longest_ids, shortest_ids;
    for (const auto& key : keys)
      for (const auto& [id, e] : manifest(key).permissions) {
        // A strictly longer id clears the set, and the equality check on the next line then
        // inserts it; ties only add to the set.
        if (id.size() > longest) longest = id.size(), longest_ids.clear();
        if (id.size() == longest) longest_ids.insert(id);
        if (id.size() < shortest) shortest = id.size(), shortest_ids.clear();
        if (id.size() == shortest) shortest_ids.insert(id);
      }
    return std::tuple(longest, longest_ids, shortest, shortest_ids);
  };
  auto [wl, wlid, ws, wsid] = extremes({"core:window"});
  // "allow-set-visible-on-all-workspaces" is 6 + 4 + 8 + 3 + 4 + 10 = 35 characters.
  EXPECT_EQ(wl, 35u);
  EXPECT_EQ(wlid, std::set<std::string>{"allow-set-visible-on-all-workspaces"});
  EXPECT_EQ(ws, 9u);
  EXPECT_EQ(wsid, (std::set<std::string>{"deny-hide", "deny-show"}));

  // A second pass over nine other manifests. Its shortest length of 8 is shared by two entries
  // from different manifests, which shows that ties accumulate across keys.
  auto [pl, plid, ps, psid] = extremes({"core:resources", "core:tray", "core:webview", "deep-link", "global-shortcut",
                                        "log", "notification", "process", "updater"});
  EXPECT_EQ(pl, 34u);
  EXPECT_EQ(plid, std::set<std::string>{"allow-set-webview-background-color"});
  EXPECT_EQ(ps, 8u);
  EXPECT_EQ(psid, (std::set<std::string>{"deny-log", "deny-new"}));
}

}  // namespace
