/*
 * Tests the core commands the shell answers itself: app queries, window commands and the event
 * commands emit, emit_to, listen and unlisten. The fixture starts the harness with two windows, a
 * fixed version, local-origin admission and one facility. check, from ReplyTableTest, runs each
 * call and compares its success and its reply value or error text. call builds an invocation from
 * a command name, arguments, the calling window's label and a locality flag. Backend records are
 * read afterwards to see which window each operation reached.
 */
#include "shell/core_commands.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/shell/call_admission.hpp"

namespace {

using namespace shell;
using shelltest::call;

class CoreCommandsTest : public shelltest::ReplyTableTest {
 protected:
  void SetUp() override {
    Context ctx = shelltest::two_windows();
    ctx.version = "7.8.0";
    // Calls from a local origin are admitted; a call marked non-local is refused with the ACL
    // message before the command is looked at.
    ctx.admission = testsupport::FakeCallAdmission::local_origin();
    Builder b;
    // Registered by name only, so that facility_names can be compared.
    b.facility(Facility{"deep-link", {}, {}});
    h.start(std::move(b), std::move(ctx));
  }
};

TEST_F(CoreCommandsTest, AppQueriesAnswerFromTheContextAndTheRestIsNotAvailable) {
  // Commands the shell does not answer fail with a "not available on this platform" error naming
  // the command.
  check({
      {call("plugin:app|name"), true, "Vorna App"},
      {call("plugin:app|version", {}, "quick-dump"), true, "7.8.0"},
      {call("plugin:app|identifier"), true, "com.vorna.test"},
      {call("plugin:app|toolkit_version"), true, std::string(kToolkitVersion)},
      {call("plugin:app|set_app_theme"), false, "Command plugin:app|set_app_theme is not available on this platform"},
      {call("plugin:log|log"), false, "Command plugin:log|log is not available on this platform"},
      {call("plugin:deep-link|get_current"), false,
       "Command plugin:deep-link|get_current is not available on this platform"},
      {call("plugin:window|set_size"), false, "Command plugin:window|set_size is not available on this platform"},
      // admission still comes first
      {call("plugin:app|name", {}, "main", /*local=*/false), false, "Command plugin:app|name not allowed by ACL"},
  });
}

TEST_F(CoreCommandsTest, CoreFacilitiesAreNotAmongTheProgramsFacilities) {
  // The core command groups are not listed; only the program's own deep-link is.
  EXPECT_EQ(h.app->facility_names(), std::vector<std::string>{"deep-link"});
}

TEST_F(CoreCommandsTest, WindowCommandsTargetTheLabelArgumentElseTheCaller) {
  // With no label argument, a command acts on the calling window, which is main unless another is
  // given. A string label picks that window, and a null label counts as absent.
  check({
      {call("plugin:window|is_visible", {}, "quick-dump"), true, false},
      {call("plugin:window|show", {}, "quick-dump"), true, nullptr},
      {call("plugin:window|is_visible", {{"label", "quick-dump"}}), true, true},
      {call("plugin:window|set_focus", {{"label", "quick-dump"}}), true, nullptr},
      {call("plugin:window|start_dragging", {}, "quick-dump"), true, nullptr},
      {call("plugin:window|minimize"), true, nullptr},
      {call("plugin:window|is_minimized"), true, true},
      {call("plugin:window|is_minimized", {{"label", "quick-dump"}}), true, false},
      {call("plugin:window|unminimize"), true, nullptr},
      {call("plugin:window|toggle_maximize"), true, nullptr},
      {call("plugin:window|hide", {{"label", "quick-dump"}}, "main"), true, nullptr},
      {call("plugin:window|is_visible", {{"label", nullptr}}, "quick-dump"), true, false},  // null: the caller
  });
  auto main = h.backend->window("main");
  auto quick = h.backend->window("quick-dump");
  // Queries are not recorded as ops; each mutating command is logged on the window it reached.
  EXPECT_EQ(main->ops, (std::vector<std::string>{"minimize", "unminimize", "toggle_maximize"}));
  EXPECT_EQ(quick->ops, (std::vector<std::string>{"show", "set_focus", "start_dragging", "hide"}));
  EXPECT_TRUE(main->maximized);
  // The hide sent from main with quick-dump as label undid the earlier show.
  EXPECT_FALSE(quick->visible);
}

TEST_F(CoreCommandsTest, WindowCommandErrors) {
  // Only main's hide fails, with the hook's text as the error.
  h.hooks().fail("main:hide", "the desktop refused");
  Invoke bytes = call("plugin:window|show");
  // Replacing the body with raw bytes makes the label lookup fail with the bytes-payload error.
  bytes.body = std::vector<std::uint8_t>{1, 2};
  check({
      {call("plugin:window|hide"), false, "the desktop refused"},
      {call("plugin:window|show", {{"label", "settings"}}), false, "window settings not found"},
      {call("plugin:window|show", {}, "third"), false, "window third not found"},
      {call("plugin:window|show", {{"label", 7}}), false,
       "invalid args `label` for command `show`: invalid type: expected a string"},
      {std::move(bytes), false,
       "invalid args `label` for command `show`: command show expected a value for key label but the IPC call "
       "used a bytes payload"},
  });
}

TEST_F(CoreCommandsTest, CloseGoesThroughTheCloseRequest) {
  // The reply comes back at once, but the window is destroyed through the close request
  // afterwards, so the test waits for it.
  Reply r = run(call("plugin:window|close", {{"label", "quick-dump"}}));
  EXPECT_TRUE(r.ok);
  ASSERT_TRUE(testsupport::wait_until([&] { return h.backend->window("quick-dump")->destroyed; }));
  EXPECT_FALSE(h.app->get_window("quick-dump"));
  EXPECT_TRUE(h.app->get_window("main"));
}

TEST_F(CoreCommandsTest, EmitReachesEveryWindowAndAppListenersEmitToOnlyTheTarget) {
  std::mutex mu;
  std::vector<Json> heard;
  // The listener may run off the test thread, so it records under the mutex that the final read
  // also takes.
  h.app->listen("focus-done", [&](const Json& p) {
    std::lock_guard lock(mu);
    heard.push_back(p);
  });
  // emit_to accepts its target either as a label string or as an object with kind and label.
  check({
      {call("plugin:event|emit", {{"event", "focus-done"}, {"payload", {{"minutes", 25}}}}), true, nullptr},
      {call("plugin:event|emit_to", {{"target", "quick-dump"}, {"event", "to-quick"}, {"payload", "x"}}), true,
       nullptr},
      {call("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "to-main"}}),
       true, nullptr},
  });
  h.sync();
  auto names = [&](const std::string& label) {
    std::vector<std::string> out;
    for (const auto& e : h.backend->events(label)) out.push_back(e.name + "=" + e.payload.dump());
    return out;
  };
  // emit reached both windows and the app listener; emit_to reached only its target, and without a
  // payload it delivers null.
  EXPECT_EQ(names("main"), (std::vector<std::string>{R"(focus-done={"minutes":25})", "to-main=null"}));
  EXPECT_EQ(names("quick-dump"), (std::vector<std::string>{R"(focus-done={"minutes":25})", R"(to-quick="x")"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(heard, (std::vector<Json>{{{"minutes", 25}}}));
}

TEST_F(CoreCommandsTest, ListenHandsOutIdsAndUnlistenTakesThemBack) {
  Reply a = run(call("plugin:event|listen", {{"event", "tray-event"}, {"handler", 4}}));
  Reply b = run(call("plugin:event|listen", {{"event", "deep-link-url"}, {"handler", 5}}, "quick-dump"));
  ASSERT_TRUE(a.ok && b.ok);
  // Ids are unsigned numbers, and each listen gets a different one.
  ASSERT_TRUE(a.value.is_number_unsigned() && b.value.is_number_unsigned());
  EXPECT_NE(a.value, b.value);
  // Unlisten of an id that was already removed still succeeds. Argument errors name the key and
  // the command, and event names go through the same rule as emit.
  check({
      {call("plugin:event|unlisten", {{"event", "tray-event"}, {"eventId", a.value}}), true, nullptr},
      {call("plugin:event|unlisten", {{"event", "tray-event"}, {"eventId", a.value}}), true, nullptr},  // again
      {call("plugin:event|unlisten", {{"event", "tray-event"}}), false,
       "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
      {call("plugin:event|listen", {{"event", "bad name!"}}), false, "illegal event name: bad name!"},
      {call("plugin:event|listen"), false,
       "invalid args `event` for command `listen`: command listen missing required key event"},
      {call("plugin:event|emit", {{"event", "a b"}}), false, "illegal event name: a b"},
      {call("plugin:event|emit_to", {{"event", "x"}}), false,
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {call("plugin:event|emit_to", {{"target", 3}, {"event", "x"}}), false,
       "invalid args `target` for command `emit_to`: invalid type: expected a window label"},
  });
}

}  // namespace
