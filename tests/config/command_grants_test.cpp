/*
 * Checks the command grant table that build_command_grants derives from the permission catalog,
 * and the lower-level resolve_command_grants. The catalog and table are built once in static
 * locals of the fixture and shared by every TEST_F case. Keys have the form
 * "plugin:<facility>|<command>", and split and keyed turn them back into parts. The tests pin
 * totals, grant counts per facility and per key, which commands each facility gets compared with
 * its default group, the byte order of keys, the shape of every grant, and the errors for bad
 * patterns, unknown references and group loops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/command_grants.hpp"

namespace {

using namespace app_lib::config;

struct KeyParts {
  std::string facility, command;
};

// Checks the "plugin:" prefix, then splits at the first "|". For "plugin:window|close" the bar is
// at 13, so the facility is the 6 bytes from index 7, "window", and the command is "close".
KeyParts split(const std::string& key) {
  EXPECT_TRUE(key.starts_with("plugin:")) << key;
  auto bar = key.find('|');
  EXPECT_NE(bar, std::string::npos) << key;
  return {key.substr(7, bar - 7), key.substr(bar + 1)};
}

class CommandGrantsTest : public testing::Test {
 protected:
  // Built once per process, so the tests do not rebuild the catalog each time.
  static const PermissionCatalog& catalog() {
    static const PermissionCatalog c = build_permission_catalog();
    return c;
  }
  static const CommandGrantTable& table() {
    // A failed build throws during the static's initialization, failing the first test that asks
    // for the table.
    static const CommandGrantTable t = [] {
      auto built = build_command_grants(catalog());
      if (!built) throw std::runtime_error(built.error());
      return std::move(*built);
    }();
    return t;
  }
  // Keys in the table's iteration order, which the tests below expect to be byte order.
  static std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (const auto& [key, grants] : table().allowed) out.push_back(key);
    return out;
  }
  // Keyed command names of one facility, in key order.
  static std::vector<std::string> keyed(const std::string& facility) {
    std::vector<std::string> out;
    for (const auto& key : keys())
      if (auto p = split(key); p.facility == facility) out.push_back(p.command);
    return out;
  }
  // at() throws on an absent key, so callers that are unsure check presence first.
  static std::size_t grants(const std::string& key) { return table().allowed.at(key).size(); }
};

TEST_F(CommandGrantsTest, CountsAndEnds) {
  std::size_t total = 0;
  for (const auto& [key, list] : table().allowed) total += list.size();
  // 131 keys holding 260 grants in all; the first and last keys bound the order.
  EXPECT_EQ(table().allowed.size(), 131u);
  EXPECT_EQ(total, 260u);
  EXPECT_EQ(keys().front(), "plugin:app|bundle_type");
  EXPECT_EQ(keys().back(), "plugin:window|unminimize");
  // Eleven facilities from app to resources come first; tray, updater, webview and window follow.
  auto ks = keys();
  // Index 73 means 74 keys up to and including resources|close, the count the per-facility rows
  // give for app through resources.
  auto resources = std::ranges::find(ks, "plugin:resources|close");
  ASSERT_NE(resources, ks.end());
  EXPECT_EQ(resources - ks.begin(), 73);
  // The keys run straight on into the tray facility.
  EXPECT_EQ(*std::next(resources), "plugin:tray|get_by_id");

  // The default build produces no deny entries, no scopes and no app manifest.
  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().scopes_by_ref.empty());
  EXPECT_TRUE(table().scopes_by_facility.empty());
  EXPECT_FALSE(table().app_manifest_present);
}

TEST_F(CommandGrantsTest, KeysAndGrantsPerFacility) {
  struct Row {
    const char* facility;
    std::size_t keys, grants;
  } rows[] = {
      {"app", 8, 16},      {"autostart", 3, 3}, {"deep-link", 1, 1},      {"event", 4, 8},    {"global-shortcut", 4, 4},
      {"image", 5, 10},    {"menu", 22, 44},    {"notification", 16, 16}, {"path", 8, 16},    {"process", 2, 3},
      {"resources", 1, 2}, {"tray", 12, 24},    {"updater", 4, 6},        {"webview", 4, 12}, {"window", 37, 95},
  };
  // Tallies keys and grants per facility from the table itself, to compare with the rows.
  std::map<std::string, std::pair<std::size_t, std::size_t>> seen;
  for (const auto& [key, list] : table().allowed) {
    auto& s = seen[split(key).facility];
    s.first += 1;
    s.second += list.size();
  }
  EXPECT_EQ(seen.size(), std::size(rows));
  std::size_t first_keys = 0, first_grants = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(seen[r.facility].first, r.keys) << r.facility;
    EXPECT_EQ(seen[r.facility].second, r.grants) << r.facility;
    // The facilities that sort before "tray" by bytes are app through resources; their sums must
    // agree with the position of resources|close above.
    if (std::string(r.facility) < "tray") first_keys += r.keys, first_grants += r.grants;
  }
  EXPECT_EQ(first_keys, 74u);
  EXPECT_EQ(first_grants, 123u);
  // The log facility contributes no keys.
  EXPECT_FALSE(seen.contains("log"));
}

TEST_F(CommandGrantsTest, GrantsPerKey) {
  struct Row {
    const char* key;
    std::size_t grants;
  } rows[] = {
      {"plugin:app|version", 2},
      {"plugin:app|toolkit_version", 2},
      {"plugin:autostart|enable", 1},
      {"plugin:deep-link|get_current", 1},
      {"plugin:event|listen", 2},
      {"plugin:global-shortcut|register", 1},
      {"plugin:notification|notify", 1},
      {"plugin:process|exit", 1},
      {"plugin:process|restart", 2},
      {"plugin:resources|close", 2},
      {"plugin:tray|new", 2},
      {"plugin:updater|check", 2},
      {"plugin:updater|download", 1},
      {"plugin:updater|download_and_install", 2},
      {"plugin:updater|install", 1},
      {"plugin:webview|webview_size", 3},
      {"plugin:window|is_minimized", 4},
      {"plugin:window|is_visible", 4},
      {"plugin:window|is_maximized", 3},
      {"plugin:window|internal_toggle_maximize", 3},
      {"plugin:window|close", 1},
      {"plugin:window|toggle_maximize", 1},
  };
  // Presence is asserted first, because grants() would throw on a missing key.
  for (const Row& r : rows) {
    ASSERT_TRUE(table().allowed.contains(r.key)) << r.key;
    EXPECT_EQ(grants(r.key), r.grants) << r.key;
  }
  // The window facility: 3 for its default group (4 for the two queries above), 1 for the nine actions.
  const auto& window = catalog().at("core:window");
  // For each default-group member, the first allowed command names the key whose grant count is
  // checked.
  for (const auto& id : window.default_group->members) {
    const std::string& command = window.permissions.at(id).allowed_commands[0];
    const bool twice = command == "is_minimized" || command == "is_visible";
    EXPECT_EQ(grants("plugin:window|" + command), twice ? 4u : 3u) << command;
  }
  // The nine window actions outside the default group have one grant each.
  for (const char* c :
       {"center", "close", "hide", "minimize", "set_focus", "show", "start_dragging", "toggle_maximize", "unminimize"})
    EXPECT_EQ(grants(std::string("plugin:window|") + c), 1u) << c;
}

// Every facility but two is granted exactly its default group; every key names a command of the catalog.
TEST_F(CommandGrantsTest, KeyedCommandsFollowTheCatalog) {
  for (const auto& [mkey, m] : catalog()) {
    // Facilities without permissions are skipped; facility_name turns the catalog key into the
    // name used in command keys.
    if (m.permissions.empty()) continue;
    const std::string facility(facility_name(mkey));
    std::set<std::string> group;
    // The commands the default group allows, one for each member permission.
    for (const auto& id : m.default_group->members) group.insert(m.permissions.at(id).allowed_commands[0]);
    auto ks = keyed(facility);
    std::set<std::string> granted(ks.begin(), ks.end());
    // global-shortcut is granted exactly these four commands, whatever its default group holds.
    if (facility == "global-shortcut") {
      EXPECT_EQ(ks, (std::vector<std::string>{"is_registered", "register", "unregister", "unregister_all"}));
    } else if (facility == "window") {
      std::set<std::string> extra;
      // std::set keeps both ranges sorted, as set_difference and includes require; extra holds the
      // commands granted beyond the default group.
      std::ranges::set_difference(granted, group, std::inserter(extra, extra.end()));
      EXPECT_EQ(extra, (std::set<std::string>{"center", "close", "hide", "minimize", "set_focus", "show",
                                              "start_dragging", "toggle_maximize", "unminimize"}));
      EXPECT_TRUE(std::ranges::includes(granted, group));
    } else if (facility == "log") {
      // log is granted nothing.
      EXPECT_TRUE(granted.empty());
    } else {
      EXPECT_EQ(granted, group) << facility;
    }
  }
  for (const auto& key : keys()) {
    auto [facility, command] = split(key);
    // Core facilities are keyed "core:<name>" in the catalog and the others by their bare name.
    // Each key's command must have an "allow-" permission there, named through permission_suffix.
    auto m = catalog().find(catalog().contains("core:" + facility) ? "core:" + facility : facility);
    ASSERT_NE(m, catalog().end()) << key;
    EXPECT_TRUE(m->second.permissions.contains("allow-" + permission_suffix(command))) << key;
  }
}

TEST_F(CommandGrantsTest, KeysInByteOrderWithinAFacility) {
  struct Run {
    const char* facility;
    std::vector<std::string> adjacent;
  } runs[] = {
      {"app", {"supports_multiple_windows", "toolkit_version", "version"}},
      {"tray", {"set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"window", {"inner_position", "inner_size", "internal_toggle_maximize"}},
      {"window", {"is_maximizable", "is_maximized"}},
      {"window", {"theme", "title", "toggle_maximize", "unminimize"}},
  };
  for (const Run& r : runs) {
    auto ks = keyed(r.facility);
    // search needs the run to appear contiguously, so each run pins byte order. A prefix sorts
    // before its extensions ("download" before "download_and_install"), and "inner_size" precedes
    // "internal_toggle_maximize" because 'n' is below 't'.
    auto at = std::ranges::search(ks, r.adjacent);
    EXPECT_FALSE(at.empty()) << r.facility << " " << r.adjacent.front();
  }
}

TEST_F(CommandGrantsTest, EveryGrantIsLocalForTheTwoWindows) {
  for (const auto& [key, list] : table().allowed)
    for (const CommandGrant& g : list) {
      // Each grant must be local, for "main" then "quick-dump" in that order, with no webview
      // patterns and no scope reference.
      EXPECT_TRUE(std::holds_alternative<LocalExecution>(g.execution_context)) << key;
      ASSERT_EQ(g.window_patterns.size(), 2u) << key;
      EXPECT_EQ(g.window_patterns[0].source(), "main");
      EXPECT_EQ(g.window_patterns[1].source(), "quick-dump");
      EXPECT_TRUE(g.webview_patterns.empty()) << key;
      EXPECT_FALSE(g.scope_ref) << key;
    }
}

TEST_F(CommandGrantsTest, APatternThatDoesNotCompileFailsTheBuild) {
  // One invalid pattern in the window list fails the whole build; the error gives the 0-based byte
  // offset of the unclosed bracket.
  auto built = build_command_grants(catalog(), {"main", "ma[in"});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "unclosed \"[\" at byte 2 of label pattern \"ma[in\"");
}

TEST_F(CommandGrantsTest, OtherWindowPatternsAreCarriedIntoEveryGrant) {
  // A caller-supplied list replaces the default labels in every grant, while the key count stays
  // at 131.
  auto built = build_command_grants(catalog(), {"w-*"});
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_EQ(built->allowed.size(), 131u);
  const auto& g = built->allowed.at("plugin:event|listen").front();
  ASSERT_EQ(g.window_patterns.size(), 1u);
  EXPECT_TRUE(g.window_patterns[0].matches("w-3"));
}

TEST(ResolveCommandGrants, DenyEntriesGoToDeniedAndUnknownReferencesFail) {
  const PermissionCatalog catalog = build_permission_catalog();
  const std::vector<std::string> windows{"main"};

  // A deny reference and an allow reference for the same command; each lands in its own map under
  // the key "plugin:window|close".
  constexpr std::string_view deny[] = {"core:window:deny-close", "core:window:allow-close"};
  auto t = resolve_command_grants(catalog, deny, windows);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->denied.size(), 1u);
  EXPECT_EQ(t->denied.at("plugin:window|close").size(), 1u);
  EXPECT_EQ(t->allowed.at("plugin:window|close").size(), 1u);

  // An unknown permission and an unknown facility share one message; a reference with no facility
  // part gets its own message.
  struct Case {
    std::string_view reference;
    const char* error;
  } cases[] = {
      {"core:window:allow-fly", "unknown permission \"core:window:allow-fly\""},
      {"shell:default", "unknown permission \"shell:default\""},
      {"default", "permission reference \"default\" names no facility"},
  };
  for (const Case& c : cases) {
    // Passes each reference alone as a one-element span.
    auto r = resolve_command_grants(catalog, std::span(&c.reference, 1), windows);
    ASSERT_FALSE(r.has_value()) << c.reference;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ResolveCommandGrants, AGroupLoopIsAnErrorNotARecursion) {
  PermissionCatalog catalog;
  // Two default groups that include each other, so resolution must stop with an error reporting
  // too-deep nesting instead of recursing without end.
  catalog["a"].default_group = PermissionGroup{"default", "", {"b:default"}};
  catalog["b"].default_group = PermissionGroup{"default", "", {"a:default"}};
  constexpr std::string_view refs[] = {"a:default"};
  auto r = resolve_command_grants(catalog, refs, {"main"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("permission groups nest too deeply")) << r.error();
}

}  // namespace
