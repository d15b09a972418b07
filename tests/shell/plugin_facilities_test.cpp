// The plug-in facilities on the headless backend: notifications, global shortcuts, start at login, the
// start's deep links and the process's end, called as a page calls them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "harness.hpp"
#include "shell/facilities/autostart.hpp"
#include "shell/facilities/deep_link.hpp"
#include "shell/facilities/global_shortcut.hpp"
#include "shell/facilities/notification.hpp"
#include "shell/facilities/process.hpp"
#include "support/shell/call_admission.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::Json;
using namespace shell::facilities;

// Fixture that runs a shell with the deep-link, global-shortcut, autostart and notification
// facilities in the harness. It also has helpers to call a plugin command as the main window and
// to read that window's recorded events.
class PluginFacilities : public testing::Test {
 protected:
  // The default arguments hold only the executable path, so the start carries no deep link.
  // Autostart is built from exe_ and the temp config dir, so a test that changes exe_ must do it
  // before calling start().
  void start(std::vector<std::string> args = {"/opt/vorna/vorna"}) {
    shell::Builder b;
    b.args(std::move(args));
    b.facility(deep_link_facility());
    b.facility(global_shortcut_facility());
    b.facility(autostart_facility(AutostartOptions{exe_, config_.path()}));
    b.facility(notification_facility());
    auto ctx = shelltest::two_windows();
    // Every call is admitted, so each reply shows only what the facility itself decided.
    ctx.admission = testsupport::FakeCallAdmission::all();
    // "vorna" is the only desktop scheme configured, and get_current keeps only start arguments
    // with this scheme.
    ctx.plugins["deep-link"] = {{"desktop", {{"schemes", {"vorna"}}}}};
    h.start(std::move(b), std::move(ctx));
  }
  // Prefixes "plugin:" so "notification|notify" is sent as "plugin:notification|notify" from the
  // main window. The reply's value is the result on success or the error text on failure.
  shell::Reply call(const std::string& name, Json args = Json::object()) {
    return h.invoke(shelltest::call_from_main("plugin:" + name, std::move(args)));
  }
  // Syncs first so events from earlier calls and hooks are recorded, then keeps the main window's
  // events with this name. The counts the tests check are cumulative over the whole run, not only
  // new events.
  std::vector<shell::headless::RecordedEvent> events(const std::string& name) {
    h.sync();
    std::vector<shell::headless::RecordedEvent> out;
    for (auto& e : h.backend->events("main"))
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Config home for autostart; the entry is written under its "autostart" subdirectory.
  testsupport::TempDir config_;
  // Executable handed to autostart; a test may replace it before start().
  std::filesystem::path exe_ = "/opt/vorna/vorna";
  shelltest::Harness h;
};

TEST_F(PluginFacilities, NotificationsGoToTheServiceAndItsSignalsToThePage) {
  start();
  auto& service = h.backend->notifications();
  auto shown = call("notification|notify", {{"title", "Focus done"}, {"body", "Take a break"}, {"icon", "vorna"}});
  ASSERT_TRUE(shown.ok) << shown.value;
  ASSERT_EQ(service.shown().size(), 1u);
  EXPECT_EQ(service.shown()[0].request.title, "Focus done");
  EXPECT_EQ(service.shown()[0].request.body, "Take a break");
  // notify replies with the id the service assigned, here 1 for the first notification.
  EXPECT_EQ(shown.value, Json(service.shown()[0].id));

  // Actions of a registered type go with the notification; a click and the close reach the page.
  ASSERT_TRUE(call("notification|register_action_types",
                   Json::parse(R"({"types": [{"id": "timer", "actions": [{"id": "snooze", "title": "Snooze"}]}]})"))
                  .ok);
  // "show" with a registered actionTypeId attaches that type's actions to the request as (id,
  // title) pairs.
  auto second = call("notification|show", {{"title", "Break over"}, {"actionTypeId", "timer"}});
  ASSERT_TRUE(second.ok);
  const auto id = second.value.get<std::uint32_t>();
  EXPECT_EQ(service.shown()[1].request.actions,
            (std::vector<std::pair<std::string, std::string>>{{"snooze", "Snooze"}}));
  // Both notifications are active before any close.
  EXPECT_EQ(call("notification|get_active").value.size(), 2u);
  h.hooks().user_invokes(id, "snooze");
  h.hooks().user_closes(id, 2);
  // Signals for id 9999, which this facility never showed, are ignored, so each event list below
  // holds exactly one entry.
  h.hooks().user_invokes(9999, "snooze");  // not ours: no event
  h.hooks().user_closes(9999, 2);
  auto acted = events("notification-action");
  ASSERT_EQ(acted.size(), 1u);
  EXPECT_EQ(acted[0].payload, (Json{{"id", id}, {"actionId", "snooze"}}));
  auto closed = events("notification-closed");
  ASSERT_EQ(closed.size(), 1u);
  // Close reason 2 reaches the page as "dismissed"; the next test shows reason 1 arriving as
  // "expired".
  EXPECT_EQ(closed[0].payload, (Json{{"id", id}, {"reason", "dismissed"}}));
  // The user's close dropped the second notification from the list, leaving id 1 with its texts.
  EXPECT_EQ(call("notification|get_active").value,
            Json::parse(R"([{"id": 1, "title": "Focus done", "body": "Take a break"}])"));

  // The page closes its own: gone from the service and the list, no event for it.
  ASSERT_TRUE(call("notification|cancel", Json::parse(R"({"ids": [1]})")).ok);
  EXPECT_FALSE(service.shown()[0].open);
  EXPECT_EQ(call("notification|get_active").value, Json::array());
  EXPECT_EQ(events("notification-closed").size(), 1u);

  EXPECT_EQ(call("notification|request_permission").value, Json("granted"));
  EXPECT_EQ(call("notification|is_permission_granted").value, Json(true));
  auto batch = call("notification|batch", Json::parse(R"({"notifications": [{"title": "a"}, {"title": "b"}]})"));
  // Ids 1 and 2 are already used and are not reused after close, so the batch gets 3 and 4 in
  // order.
  EXPECT_EQ(batch.value, Json::parse("[3, 4]"));
  // Channels go through a full cycle: created, listed, deleted, then the list is empty again.
  ASSERT_TRUE(call("notification|create_channel", Json::parse(R"({"channel": {"id": "timer", "name": "Timer"}})")).ok);
  EXPECT_EQ(call("notification|list_channels").value, Json::parse(R"([{"id": "timer", "name": "Timer"}])"));
  ASSERT_TRUE(call("notification|delete_channel", {{"id", "timer"}}).ok);
  EXPECT_EQ(call("notification|list_channels").value, Json::array());
  EXPECT_EQ(call("notification|get_pending").value, Json::array());
}

// A close the service refused leaves the notification on the screen: it stays in the list, and the page
// still hears when the user closes it.
TEST_F(PluginFacilities, ANotificationWhoseCloseFailedStaysThePages) {
  start();
  auto shown = call("notification|notify", {{"title", "Focus done"}});
  ASSERT_TRUE(shown.ok) << shown.value;
  const auto id = shown.value.get<std::uint32_t>();
  // With no service, cancel fails and the notification stays active. Its body reads "" because
  // notify was given none.
  h.hooks().set_notifications_available(false);
  auto closed = call("notification|cancel", {{"ids", {id}}});
  EXPECT_FALSE(closed.ok);
  h.hooks().set_notifications_available(true);
  EXPECT_EQ(call("notification|get_active").value, Json::parse(R"([{"id": 1, "title": "Focus done", "body": ""}])"));
  // The user's close with reason 1 still reaches the page as "expired" and removes the record.
  h.hooks().user_closes(id, 1);
  auto heard = events("notification-closed");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].payload, (Json{{"id", id}, {"reason", "expired"}}));
  EXPECT_EQ(call("notification|get_active").value, Json::array());
}

// Every text the facility keeps is bounded as its other texts are, and a listener name is one record, however
// often the page registers it.
TEST_F(PluginFacilities, NotificationRecordsAreBoundedAndOnePerListenerName) {
  start();
  auto listen = [&](const std::string& event) { return call("notification|register_listener", {{"event", event}}); };
  // One name registered 200 times replies null each time and keeps a single record, so it uses one
  // of the 64 slots.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(listen("actionPerformed").value, Json(nullptr)) << i;
  // Names up to 1024 bytes are kept; 1025 bytes is refused.
  EXPECT_TRUE(listen(std::string(1024, 'n')).ok);
  EXPECT_EQ(listen(std::string(1025, 'n')).value,
            Json("invalid args `event` for command `register_listener`: longer than 1024 bytes"));
  // actionPerformed, the 1024-byte name and these 62 names fill all 64 slots. A 65th distinct name
  // is refused, but registering a kept name again still succeeds.
  for (int i = 0; i < 62; ++i) ASSERT_TRUE(listen("event-" + std::to_string(i)).ok) << i;
  EXPECT_EQ(listen("one-more").value,
            Json("invalid args `event` for command `register_listener`: at most 64 listeners"));
  EXPECT_TRUE(listen("actionPerformed").ok) << "a name already kept";

  auto types = [&](Json list) { return call("notification|register_action_types", {{"types", std::move(list)}}); };
  auto type = [](std::string id) { return Json{{"id", std::move(id)}, {"actions", Json::array()}}; };
  // An action-type id of 16384 bytes is accepted; one byte more is refused.
  EXPECT_TRUE(types({type(std::string(16 * 1024, 't'))}).ok);
  EXPECT_EQ(types({type(std::string(16 * 1024 + 1, 't'))}).value,
            Json("invalid args `types` for command `register_action_types`: longer than 16384 bytes"));
  Json many = Json::array();
  // Sixty-five types exceed the cap of 64, so the whole list is refused. The later notify shows
  // that t0 was not kept from it.
  for (int i = 0; i < 65; ++i) many.push_back(type("t" + std::to_string(i)));
  EXPECT_EQ(
      types(many).value,
      Json("invalid args `types` for command `register_action_types`: expected an array of at most 64 action types"));
  EXPECT_EQ(call("notification|notify", {{"title", "x"}, {"actionTypeId", "t0"}}).value,
            Json("invalid args `actionTypeId` for command `notify`: no action type \"t0\" is registered"))
      << "a refused list keeps none of its types";
}

TEST_F(PluginFacilities, NotificationsWithoutAServiceFailClearly) {
  start();
  // Without a service, notify fails with a fixed message and permission reads "denied". A missing
  // title or an unknown action type is still refused.
  h.hooks().set_notifications_available(false);
  auto r = call("notification|notify", {{"title", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("no notification service answers"));
  EXPECT_EQ(call("notification|permission_state").value, Json("denied"));
  EXPECT_EQ(call("notification|is_permission_granted").value, Json(false));
  EXPECT_EQ(call("notification|notify", Json::object()).value,
            Json("invalid args `title` for command `notify`: command notify missing required key title"));
  EXPECT_FALSE(call("notification|notify", {{"title", "x"}, {"actionTypeId", "nope"}}).ok);
  h.hooks().set_notifications_available(true);
  // Once the service answers again, notify works with no restart.
  EXPECT_TRUE(call("notification|notify", {{"title", "x"}}).ok) << "the program goes on";
}

TEST(Accelerators, ParseTheUsualFormsAndNameWhatFails) {
  struct Case {
    const char* text;
    std::uint32_t mods;
    std::uint32_t keysym;
  };
  // Modifier names ignore case, and CommandOrControl and CmdOrCtrl both mean Control. The key
  // comes last, "Plus" stands for '+', and function keys are taken only from F1 to F24.
  for (const Case& c :
       {Case{"CommandOrControl+Shift+Space", kModControl | kModShift, 0x20}, Case{"Alt+F1", kModAlt, 0xffbe},
        Case{"ctrl+a", kModControl, 'a'}, Case{"Super+Shift+Plus", kModSuper | kModShift, '+'}, Case{"F24", 0, 0xffd5},
        Case{"CmdOrCtrl+ArrowUp", kModControl, 0xff52}, Case{"Control+9", kModControl, '9'}}) {
    auto chord = parse_accelerator(c.text);
    ASSERT_TRUE(chord) << c.text << ": " << chord.error();
    EXPECT_EQ(chord->modifiers, c.mods) << c.text;
    EXPECT_EQ(chord->keysym, c.keysym) << c.text;
  }
  // Each refusal starts with the quoted input. These inputs cover an empty string, a missing key,
  // modifiers only, an unknown modifier, F25 and F0, the key first, "Ctrl++" and a two-letter key.
  for (const char* bad : {"", "Ctrl+", "Ctrl+Shift", "Hyper+A", "Ctrl+F25", "Ctrl+F0", "A+Ctrl", "Ctrl++", "Ctrl+AB"}) {
    auto chord = parse_accelerator(bad);
    ASSERT_FALSE(chord) << bad;
    EXPECT_TRUE(chord.error().starts_with("unsupported shortcut \"" + std::string(bad) + "\": ")) << chord.error();
  }
}

TEST_F(PluginFacilities, ShortcutsFireWhileRegisteredAndExitReleasesThem) {
  start();
  auto& keys = h.backend->global_shortcuts();
  // Chords as the parser yields them for "CommandOrControl+Shift+Space" and "Alt+F1".
  const KeyChord space{kModControl | kModShift, 0x20}, f1{kModAlt, 0xffbe};
  EXPECT_TRUE(keys.grabbed().empty()) << "nothing is registered at start";
  ASSERT_TRUE(call("global-shortcut|register", {{"shortcut", "CommandOrControl+Shift+Space"}}).ok);
  // is_registered compares parsed chords, so another spelling of the same keys matches.
  EXPECT_EQ(call("global-shortcut|is_registered", {{"shortcut", "ctrl+shift+space"}}).value, Json(true));
  EXPECT_FALSE(call("global-shortcut|register", {{"shortcut", "Control+Shift+Space"}}).ok) << "the same chord twice";
  // One typed chord gives two events, Pressed then Released, each naming the shortcut as first
  // registered.
  h.hooks().type(space);
  auto fired = events("global-shortcut");
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].payload, (Json{{"shortcut", "CommandOrControl+Shift+Space"}, {"state", "Pressed"}}));
  EXPECT_EQ(fired[1].payload, (Json{{"shortcut", "CommandOrControl+Shift+Space"}, {"state", "Released"}}));

  ASSERT_TRUE(call("global-shortcut|unregister", {{"shortcut", "CommandOrControl+Shift+Space"}}).ok);
  h.hooks().type(space);
  // The count stays at 2 because events() is cumulative and typing after unregister adds nothing.
  EXPECT_EQ(events("global-shortcut").size(), 2u) << "no event after unregister";
  EXPECT_TRUE(keys.grabbed().empty());
  EXPECT_EQ(call("global-shortcut|is_registered", {{"shortcut", "ctrl+shift+space"}}).value, Json(false));
  EXPECT_TRUE(call("global-shortcut|register", {{"shortcut", "Ctrl+Shift+Space"}}).ok) << "free to register again";
  ASSERT_TRUE(call("global-shortcut|unregister", {{"shortcut", "Ctrl+Shift+Space"}}).ok);

  // A chord held by another program makes register fail with a message naming the shortcut.
  h.hooks().hold_elsewhere(f1);
  auto held = call("global-shortcut|register", {{"shortcut", "Alt+F1"}});
  EXPECT_EQ(held.value,
            Json("cannot register shortcut \"Alt+F1\": another program already holds this key combination"));
  EXPECT_EQ(call("global-shortcut|register", {{"shortcut", "Ctrl+Nope"}}).value,
            Json("unsupported shortcut \"Ctrl+Nope\": unknown key or modifier \"Nope\""));

  ASSERT_TRUE(call("global-shortcut|register", {{"shortcut", "Alt+F2"}}).ok);
  ASSERT_TRUE(call("global-shortcut|register", {{"shortcut", "Alt+F3"}}).ok);
  EXPECT_EQ(keys.grabbed().size(), 2u);
  // Exit with two grabs still active; after join the backend holds none.
  h.app->exit(0);
  h.join();
  EXPECT_TRUE(keys.grabbed().empty()) << "the exit released every grab";
}

TEST_F(PluginFacilities, AtMost64ShortcutsAreRegistered) {
  start();
  for (int i = 1; i <= 64; ++i) {
    // i from 1 to 24 gives Ctrl+F1 to Ctrl+F24, 25 to 48 gives Alt+F1 to Alt+F24, and 49 to 64
    // gives Shift+F1 to Shift+F16. For example, i=30 gives Alt+F6.
    const std::string shortcut = std::string(i <= 24   ? "Ctrl+F"
                                             : i <= 48 ? "Alt+F"
                                                       : "Shift+F") +
                                 std::to_string((i - 1) % 24 + 1);
    ASSERT_TRUE(call("global-shortcut|register", {{"shortcut", shortcut}}).ok) << shortcut;
  }
  // Shift+F20 has not been registered yet, so this refusal comes from the cap, and nothing more is
  // grabbed.
  EXPECT_EQ(call("global-shortcut|register", {{"shortcut", "Shift+F20"}}).value,
            Json("at most 64 shortcuts can be registered"));
  EXPECT_EQ(h.backend->global_shortcuts().grabbed().size(), 64u);
  EXPECT_EQ(call("global-shortcut|is_registered", {{"shortcut", "Shift+F20"}}).value, Json(false));
}

// What a launcher does with an Exec line: the one quoted argument, unescaped.
std::string exec_program(const std::string& entry) {
  // Takes the text after "\nExec=" up to the end of that line.
  auto at = entry.find("\nExec=");
  std::string value = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string unstring;  // string-value escapes
  // Undoes the string-value escapes first: a backslash keeps the next character as it is, so "\\"
  // becomes "\".
  for (std::size_t i = 0; i < value.size(); ++i) unstring += value[i] == '\\' ? value[++i] : value[i];
  EXPECT_TRUE(unstring.size() >= 2 && unstring.front() == '"' && unstring.back() == '"') << unstring;
  std::string arg;
  // Then drops the outer quotes. Inside, a backslash or '%' is dropped and the next character
  // kept, so "%%" gives "%" and "\"" gives a quote.
  for (std::size_t i = 1; i + 1 < unstring.size(); ++i) {
    if (unstring[i] == '\\') ++i;
    else if (unstring[i] == '%') ++i;
    arg += unstring[i];
  }
  return arg;
}

TEST_F(PluginFacilities, AutostartEntryIsValidAndStartsThisProgramWithoutArguments) {
  // A path with a blank, quotes, '$', a backslash and '%' tests every escape layer. The Exec line
  // must unescape back to exactly this path.
  exe_ = "/opt/My Apps/vorna \"dev\" $HOME\\50%";
  start();
  const auto entry = config_.path() / "autostart" / "com.vorna.test.desktop";
  EXPECT_EQ(call("autostart|is_enabled").value, Json(false));
  ASSERT_TRUE(call("autostart|enable").ok);
  EXPECT_EQ(call("autostart|is_enabled").value, Json(true));
  const std::string text = testsupport::read_file(entry);
  EXPECT_EQ(exec_program(text), exe_.string());
  // The validator runs only where it is installed.
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0) << text;
  }
  // Writing the entry leaves only the entry itself in the directory.
  for (const auto& f : std::filesystem::directory_iterator(entry.parent_path()))
    EXPECT_EQ(f.path(), entry) << "no temporary file is left";
  ASSERT_TRUE(call("autostart|disable").ok);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(call("autostart|is_enabled").value, Json(false));
  // Disabling with no entry on disk still succeeds.
  EXPECT_TRUE(call("autostart|disable").ok) << "disabling twice is fine";
}

// An entry the user switched off in the desktop's settings is there, but does not start anything.
TEST_F(PluginFacilities, AutostartIsOffForAnEntryTheDesktopWillNotStart) {
  start();
  const auto entry = config_.path() / "autostart" / "com.vorna.test.desktop";
  std::filesystem::create_directories(entry.parent_path());
  const std::string head = "[Desktop Entry]\nType=Application\nName=Vorna App\nExec=\"/opt/vorna/vorna\"\n";
  // "X-GNOME-Autostart-enabled=false" and "Hidden=true" each make is_enabled false though the file
  // exists; "X-GNOME-Autostart-enabled=true" keeps it true.
  for (const auto& [line, enabled] :
       {std::pair{"X-GNOME-Autostart-enabled=false\n", false}, std::pair{"Hidden=true\n", false},
        std::pair{"X-GNOME-Autostart-enabled=true\n", true}}) {
    // The stream truncates the file, so each case holds the head plus one line.
    std::ofstream(entry) << head << line;
    EXPECT_EQ(call("autostart|is_enabled").value, Json(enabled)) << line;
  }
}

TEST(DesktopExec, RefusesWhatAnEntryCannotHold) {
  // An absolute path comes back in double quotes. A newline, a 0xff byte or a bare name is
  // refused.
  EXPECT_EQ(desktop_exec_value("/usr/bin/vorna"), shell::Result<std::string>("\"/usr/bin/vorna\""));
  EXPECT_FALSE(desktop_exec_value("/usr/bin/vor\nna"));
  EXPECT_FALSE(desktop_exec_value("/usr/bin/\xff"));
  EXPECT_FALSE(desktop_exec_value("vorna"));
}

TEST_F(PluginFacilities, DeepLinkCurrentIsTheStartsUrls) {
  // Only arguments with the scheme "vorna", in any case, are kept, in order and stripped of their
  // single quotes. Flags and https are dropped.
  start({"/opt/vorna/vorna", "'vorna://open/notes'", "--flag", "https://example.invalid/", "VORNA://x"});
  EXPECT_EQ(call("deep-link|get_current").value, Json::parse(R"(["vorna://open/notes", "VORNA://x"])"));
}

TEST_F(PluginFacilities, DeepLinkCurrentIsNullWithoutUrls) {
  start({"/opt/vorna/vorna", "--jump", "play"});
  // With no matching argument the value is null, not an empty array.
  EXPECT_EQ(call("deep-link|get_current").value, Json(nullptr));
}

// This process's children, live or ended and not yet reaped.
std::set<pid_t> children() {
  std::set<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (const dirent* e = ::readdir(proc)) {
    // Entries that are not numbers parse to 0 and are skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The last ')' ends the name, so a name holding ')' cannot shift the fields.
    const auto after_name = line.rfind(')');  // the name may hold blanks and parentheses
    if (after_name == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    // The state and parent fields follow the name; an ended child that is not yet reaped still
    // lists its parent here.
    if (std::sscanf(line.c_str() + after_name + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid())
      out.insert(pid);
  }
  ::closedir(proc);
  return out;
}

// The next copy a restart starts is this process's executable, this test binary: with these arguments it
// runs no test, writes its report and ends.
TEST(ProcessFacility, RestartStartsTheNextCopyAndExitDoesNot) {
  for (const std::string command : {"exit", "restart"}) {
    SCOPED_TRACE(command);
    testsupport::TempDir dir;
    const auto report = dir / "report.json";
    shell::Builder b;
    // "--gtest_filter=-*" runs no test, and "--gtest_output" writes the report. A report on disk
    // therefore shows a copy ran with these arguments.
    b.args({"vorna", "--gtest_filter=-*", "--gtest_output=json:" + report.string()});
    b.facility(process_facility());
    auto ctx = shelltest::two_windows();
    ctx.admission = testsupport::FakeCallAdmission::all();
    // Snapshot of the children that existed before, so only children started by this command are
    // counted.
    const std::set<pid_t> before = children();
    shelltest::Harness h;
    h.start(std::move(b), std::move(ctx));
    auto r = h.invoke(shelltest::call_from_main("plugin:process|" + command));
    EXPECT_TRUE(r.ok) << r.value;
    // join returns the process exit code, which is 0 for both commands.
    EXPECT_EQ(h.join(), 0);
    // The next copy is started before the loop ends, so by now it is there.
    std::set<pid_t> started;
    for (pid_t pid : children())
      if (!before.contains(pid)) started.insert(pid);
    if (command == "exit") {
      // exit starts no copy, so no report is written.
      EXPECT_TRUE(started.empty());
      EXPECT_FALSE(std::filesystem::exists(report));
      continue;
    }
    ASSERT_EQ(started.size(), 1u);
    int status = -1;
    // Polls waitpid without blocking until the copy is reaped; status then holds its exit status.
    EXPECT_TRUE(testsupport::wait_until([&] { return ::waitpid(*started.begin(), &status, WNOHANG) > 0; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(std::filesystem::exists(report)) << "the next copy ran with this copy's arguments";
  }
}

}  // namespace
