/*
 * Tests how CommandAuthority admits shell commands. The authority is built once from the
 * permission catalog and its derived grant table, then shared through a static pointer. One
 * table-driven test crosses built-in command names with window labels and origins, another counts
 * matching grants. Small hand-built tables check that denied grants are consulted first, that
 * remote grants need a remote caller whose address matches, and that a webview pattern tests the
 * webview label. The last test drives a headless shell app, with its loop on a second thread, to
 * check the refusal text a caller receives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/command_authority.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace app_lib::config;

std::shared_ptr<const CommandAuthority> built_authority() {
  // Built on the first call and kept for the process. A failed grant build throws, so every test
  // that uses the authority fails instead of running without grants.
  static const std::shared_ptr<const CommandAuthority> authority = [] {
    PermissionCatalog catalog = build_permission_catalog();
    auto table = build_command_grants(catalog);
    if (!table) throw std::runtime_error(table.error());
    return std::make_shared<const CommandAuthority>(std::move(catalog), std::move(*table));
  }();
  return authority;
}

// Builds one call the way the shell hands it over: command name, calling window label, and whether
// the caller is a local page.
shell::Invoke call(std::string name, std::string label, bool local) {
  shell::Invoke i;
  i.name = std::move(name);
  i.window_label = std::move(label);
  i.local_origin = local;
  return i;
}

// Built-in commands with a key, and names that find none.
const char* const kGranted[] = {
    "plugin:app|version",
    "plugin:app|toolkit_version",
    "plugin:event|listen",
    "plugin:event|emit_to",
    "plugin:deep-link|get_current",
    "plugin:global-shortcut|register",
    "plugin:global-shortcut|unregister_all",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:autostart|is_enabled",
    "plugin:notification|notify",
    "plugin:resources|close",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:webview|webview_size",
    "plugin:window|toggle_maximize",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|set_focus",
    "plugin:window|is_minimized",
    "plugin:window|is_visible",
    "plugin:window|close",
    "plugin:window|start_dragging",
};
// Names with no key: commands outside the granted groups, plus near misses in case, prefix or
// trailing space, or with no command part. Together they show that keys are matched exactly.
const char* const kUngranted[] = {
    "plugin:global-shortcut|register_all",
    "plugin:deep-link|register",
    "plugin:deep-link|unregister",
    "plugin:deep-link|is_registered",
    "plugin:app|app_show",
    "plugin:app|set_app_theme",
    "plugin:log|log",
    "plugin:window|maximize",
    "plugin:window|unmaximize",
    "plugin:window|create",
    "plugin:window|set_title",
    "plugin:window|set_size",
    "plugin:window|set_always_on_top",
    "plugin:webview|create_webview",
    "plugin:webview|create_webview_window",
    "plugin:webview|set_webview_size",
    "plugin:webview|print",
    "plugin:core:event|listen",
    "plugin:event|Listen",
    "plugin:Event|listen",
    "plugin:event|listen ",
    "plugin:window",
    "get_idle_time",
};

// A caller's window label and origin, and whether granted commands are admitted from it. Only
// "main" and "quick-dump" from a local origin admit them, with labels compared exactly.
struct From {
  const char* label;
  bool local;
  bool admits_granted;
} const kCallers[] = {
    {"main", true, true},  {"quick-dump", true, true}, {"other", true, false},
    {"Main", true, false}, {"main2", true, false},     {"quick", true, false},
    {"", true, false},     {"main", false, false},     {"quick-dump", false, false},
};

TEST(CommandAuthority, AdmissionTable) {
  auto authority = built_authority();
  for (const From& f : kCallers) {
    for (const char* name : kGranted)
      EXPECT_EQ(authority->allows_builtin(call(name, f.label, f.local)), f.admits_granted)
          << name << " from \"" << f.label << "\"" << (f.local ? "" : " (remote)");
    // Ungranted names are refused from every caller, the admitting ones included.
    for (const char* name : kUngranted)
      EXPECT_FALSE(authority->allows_builtin(call(name, f.label, f.local)))
          << name << " from \"" << f.label << "\"" << (f.local ? "" : " (remote)");
  }
}

TEST(CommandAuthority, MatchingGrantsAreCopiesOfTheKeysGrants) {
  auto authority = built_authority();
  struct Case {
    const char* command;
    const char* window;
    std::size_t matches;  // 0: nothing
  } cases[] = {
      {"plugin:window|is_visible", "main", 4},   {"plugin:window|is_visible", "quick-dump", 4},
      {"plugin:process|exit", "main", 1},        {"plugin:process|restart", "quick-dump", 2},
      {"plugin:process|restart", "settings", 0}, {"plugin:window|maximize", "main", 0},
  };
  for (const Case& c : cases) {
    // The window and webview get the same label; the expected count is the number of grants under
    // the key that match this caller.
    auto found = authority->find_matching_grants(c.command, c.window, c.window, LocalCaller{});
    // Zero stands for no result at all, not an empty list: the label is unknown or the command has
    // no key.
    if (c.matches == 0) {
      EXPECT_FALSE(found.has_value()) << c.command << " " << c.window;
    } else {
      ASSERT_TRUE(found.has_value()) << c.command << " " << c.window;
      EXPECT_EQ(found->size(), c.matches) << c.command;
      // Built grants list "main" first and "quick-dump" second as window patterns.
      EXPECT_EQ(found->front().window_patterns.at(1).source(), "quick-dump");
    }
  }
  // The built grants are all local, so a remote caller matches none of them, whatever its address.
  EXPECT_FALSE(authority->find_matching_grants("plugin:event|listen", "main", "main", RemoteCaller{"https://x.test/"}));
  // Sizes of the built authority: catalog entries and allowed keys, with no denied keys and no app
  // manifest.
  EXPECT_EQ(authority->catalog().size(), 17u);
  EXPECT_EQ(authority->allowed().size(), 131u);
  EXPECT_TRUE(authority->denied().empty());
  EXPECT_FALSE(authority->app_manifest_present());
}

// Compiles a glob or throws with the compiler's message, so a bad pattern fails the test loudly.
GlobPattern glob(const char* text) {
  auto p = GlobPattern::compile(text);
  if (!p) throw std::runtime_error(p.error());
  return *p;
}

// One grant with the given execution context; each text becomes a compiled window or webview
// pattern.
CommandGrant grant(ExecutionContext context, std::vector<const char*> windows, std::vector<const char*> webviews = {}) {
  CommandGrant g;
  g.execution_context = std::move(context);
  for (const char* w : windows) g.window_patterns.push_back(glob(w));
  for (const char* w : webviews) g.webview_patterns.push_back(glob(w));
  return g;
}

TEST(CommandAuthority, DeniedIsConsultedFirst) {
  CommandGrantTable t;
  t.allowed["plugin:x|go"] = {grant(LocalExecution{}, {"main", "side"})};
  // The deny entry covers only "side", so "main" stays allowed, while "side" is refused although
  // an allow entry names it too.
  t.denied["plugin:x|go"] = {grant(LocalExecution{}, {"side"})};
  CommandAuthority a({}, std::move(t));
  EXPECT_TRUE(a.find_matching_grants("plugin:x|go", "main", "main", LocalCaller{}));
  EXPECT_FALSE(a.find_matching_grants("plugin:x|go", "side", "side", LocalCaller{}));
}

TEST(CommandAuthority, RemoteGrantsMatchOnlyRemoteCallersWithAMatchingAddress) {
  CommandGrantTable t;
  // The grant's address pattern is matched against the remote caller's address, and the window
  // label must still match.
  t.allowed["plugin:x|go"] = {grant(RemoteExecution{glob("https://*.example.test/*")}, {"main"})};
  CommandAuthority a({}, std::move(t));
  EXPECT_TRUE(a.find_matching_grants("plugin:x|go", "main", "main", RemoteCaller{"https://app.example.test/a"}));
  EXPECT_FALSE(a.find_matching_grants("plugin:x|go", "main", "main", RemoteCaller{"https://evil.test/a"}));
  // A local caller never matches a remote grant.
  EXPECT_FALSE(a.find_matching_grants("plugin:x|go", "main", "main", LocalCaller{}));
}

TEST(CommandAuthority, AWebviewPatternAdmitsWhateverTheWindow) {
  CommandGrantTable t;
  // The grant has no window patterns, only a webview pattern, so the third argument, the webview
  // label, decides.
  t.allowed["plugin:x|go"] = {grant(LocalExecution{}, {}, {"panel-*"})};
  CommandAuthority a({}, std::move(t));
  EXPECT_TRUE(a.find_matching_grants("plugin:x|go", "anything", "panel-1", LocalCaller{}));
  // Swapping the labels fails, which shows the webview pattern is not tested against the window
  // label.
  EXPECT_FALSE(a.find_matching_grants("plugin:x|go", "panel-1", "anything", LocalCaller{}));
}

// Through the shell's bridge: a refusal reads "Command <name> not allowed by ACL"; an admitted call gets
// past admission, whatever its facility then answers.
TEST(CommandAuthority, ShellRejectsUngrantedCallsWithTheAclText) {
  // A headless app with the two windows the built grants name; "quick-dump" starts hidden, and
  // admission uses the built authority.
  auto backend = std::make_shared<shell::headless::HeadlessBackend>();
  shell::Context ctx;
  ctx.product_name = "Vorna";
  ctx.identifier = "com.vorna.test";
  shell::WindowSpec main_window, quick;
  main_window.label = "main";
  quick.label = "quick-dump";
  quick.visible = false;
  ctx.windows = {main_window, quick};
  ctx.admission = built_authority();
  shell::Builder builder;
  builder.backend(backend);
  auto app = builder.build(std::move(ctx));
  ASSERT_TRUE(app.has_value()) << app.error();
  // run_return blocks in the event loop, so it runs on its own thread while this one waits until
  // the backend reports it is running.
  std::thread loop([&] { app->run_return({}); });
  ASSERT_TRUE(testsupport::wait_until([&] { return backend->running(); }));

  auto reply = [&](const char* name, const char* label, bool local) {
    // Each call is answered through a future; the ten-second wait keeps a lost reply from hanging
    // the test.
    auto f = backend->invoke(call(name, label, local));
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no reply");
    return f.get();
  };
  struct Case {
    const char* name;
    const char* label;
    bool local;
    bool refused;
  } cases[] = {
      {"plugin:window|is_visible", "main", true, false}, {"plugin:window|is_visible", "quick-dump", true, false},
      {"plugin:menu|new", "quick-dump", true, false},    {"plugin:window|is_visible", "settings", true, true},
      {"plugin:window|is_visible", "main", false, true}, {"plugin:event|listen", "Main", true, true},
      {"plugin:deep-link|register", "main", true, true}, {"plugin:window|maximize", "quick-dump", true, true},
  };
  // The case table expects "plugin:menu|new" to be admitted from "quick-dump". It expects refusals
  // for an unknown label, a remote origin, a label in the wrong case and commands without a key.
  for (const Case& c : cases) {
    shell::Reply r = reply(c.name, c.label, c.local);
    const shell::Json refusal = std::string("Command ") + c.name + " not allowed by ACL";
    if (c.refused) {
      EXPECT_FALSE(r.ok) << c.name << " from " << c.label;
      EXPECT_EQ(r.value, refusal) << c.name << " from " << c.label;
    } else {
      // An admitted call may still fail in its facility; this only checks that admission did not
      // refuse it.
      EXPECT_NE(r.value, refusal) << c.name << " from " << c.label;
    }
  }
  // Quit comes first so that run_return returns; joining before it would block.
  backend->quit(0);
  loop.join();
}

}  // namespace
