// The plug-in facilities on the desktop, driven from the page's console: a real notification daemon (dunst) on
// the test's session bus, a hung one of our own, and key grabs on the Xvfb root window fired with xdotool.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/app_context.hpp"
#include "desktop.hpp"
#include "lib/dispatcher.hpp"
#include "shell/facilities/global_shortcut.hpp"
#include "shell/facilities/notification.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "x11_grab.hpp"

namespace {

using desktoptest::console;
using desktoptest::DesktopTest;
using desktoptest::eventually;
using shell::Json;
namespace fs = std::filesystem;

// The payloads of the page's logged events of that name, oldest first.
std::string logged(const std::string& event) {
  // The event name goes unescaped into a double-quoted attribute selector, so it must not contain
  // a quote. Each payload's text is parsed as JSON in the page. The list is reversed because the
  // log shows its entries in the opposite order, so index 0 here is the earliest event.
  return "return [...document.querySelectorAll('#event-log li[data-event=\"" + event +
         "\"] .payload')].map((e) => JSON.parse(e.textContent)).reverse();";
}

// Runs the command through the shell and returns all of its standard output, trailing newline
// included; that is why callers compare with "1\n". Standard error and the exit status are
// dropped, and a failed popen gives an empty string.
std::string run_tool(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

// Found exactly when `command -v` exits with 0; its output is discarded so only the status counts.
bool have(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

// Holds org.freedesktop.Notifications on a connection of its own and answers only the methods it was told to;
// every other call it takes and never replies to, as a hung daemon does. A thread and main context of its own
// serve it, whatever the program's main loop is doing.
class HungNotificationService {
 public:
  // Blocks until the serving thread has tried to connect, register the object and take the name,
  // so owns_name() is settled once the constructor returns. started_ is set even when the
  // connection fails, so a missing bus cannot hang the constructor.
  HungNotificationService() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, false)) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mu_);
    started_cv_.wait(lock, [this] { return started_; });
  }
  // The quit is posted to the service's own context so it runs on the serving thread, where
  // g_main_loop_run returns. The join waits for serve() to answer held calls and give up the name.
  // The loop and context are unreffed only after that, because the thread still uses them.
  ~HungNotificationService() {
    g_main_context_invoke(
        context_, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  // Written by the serving thread before started_ is set under mu_, and the constructor waits on
  // that, so the value is settled by the time anyone can call this.
  bool owns_name() const { return owned_; }
  // Only calls that arrive after this are answered; calls already held stay held until the service
  // is destroyed.
  void answer(const std::string& method) {
    std::lock_guard lock(mu_);
    answered_.insert(method);
  }
  // How many calls of the method came, answered or not.
  int taken(const std::string& method) const {
    // A method that never came gives 0, not a new map entry, so this stays const.
    std::lock_guard lock(mu_);
    auto it = taken_.find(method);
    return it == taken_.end() ? 0 : it->second;
  }

 private:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";
  static constexpr const char* kInterface = R"(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s"/><arg type="u"/><arg type="s"/><arg type="s"/><arg type="s"/>
        <arg type="as"/><arg type="a{sv}"/><arg type="i"/><arg type="u" direction="out"/></method>
      <method name="CloseNotification"><arg type="u"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
    </interface></node>)";

  // A private connection of its own is used instead of the process's shared one, so the name and
  // object belong to this service and not to the program under test. Pushing the context as
  // thread-default makes GDBus dispatch the method calls on this thread.
  void serve() {
    g_main_context_push_thread_default(context_);
    // The message-bus flag makes the new connection register with the bus daemon, which it needs
    // before it can own a name.
    const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"), flags,
                                                                  nullptr, nullptr, nullptr);
    // Zero means nothing was registered, so cleanup skips the unregister.
    unsigned registration = 0;
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      // The vtable is a member so it stays valid for as long as the registration lasts.
      vtable_.method_call = on_call;
      registration =
          g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable_, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The name is requested only when the object registered; without the object, owning the name
      // would serve nothing.
      owned_ = registration && own_name(bus);
    }
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    started_cv_.notify_all();
    // Returns only when the destructor posts its quit.
    g_main_loop_run(loop_);
    // Late answers to the calls we held: their callers stopped waiting long ago.
    for (GDBusMethodInvocation* call : held_)
      g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", "the test is over");
    if (bus) {
      // Given back before we go, so that the next test finds the name free.
      if (owned_) call_bus(bus, "ReleaseName", g_variant_new("(s)", kName));
      if (registration) g_dbus_connection_unregister_object(bus, registration);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  // A synchronous call to the bus daemon with a 5 s time-out. Any failure, or a reply that is not
  // a single uint32, leaves the result at 0, which matches no success code.
  static guint32 call_bus(GDBusConnection* bus, const char* method, GVariant* params) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, params, G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    guint32 code = 0;
    if (reply) g_variant_get(reply, "(u)", &code), g_variant_unref(reply);
    return code;
  }

  // The daemon of an earlier test may hold the name still for a moment after it ended.
  static bool own_name(GDBusConnection* bus) {
    // With do-not-queue, a name still held by an earlier owner gives the exists reply (3), not 1,
    // so eventually keeps asking until the old owner lets go or 10 s pass.
    return eventually([&] { return call_bus(bus, "RequestName", g_variant_new("(su)", kName, 4u)) == 1; },
                      std::chrono::milliseconds(10'000));  // 4: do not queue; 1: now the primary owner
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* call, gpointer self_p) {
    // Every call is counted first, answered or not, so taken() also counts the calls that were
    // held.
    auto* self = static_cast<HungNotificationService*>(self_p);
    std::lock_guard lock(self->mu_);
    ++self->taken_[method];
    // A method not marked answered is stored unanswered, and the caller waits for its own
    // time-out.
    if (!self->answered_.contains(method)) return self->held_.push_back(call);
    const std::string name = method;
    // Ids are handed out from 1 and go up, so the first Notify answered after answer("Notify")
    // gets id 1.
    if (name == "Notify") g_dbus_method_invocation_return_value(call, g_variant_new("(u)", self->next_id_++));
    else if (name == "GetServerInformation")
      g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "hung", "vorna-tests", "1", "1.2"));
    else g_dbus_method_invocation_return_value(call, nullptr);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  // Value-initialised so the callbacks it does not set stay null.
  GDBusInterfaceVTable vtable_{};
  // Guards answered_, taken_, held_, next_id_ and started_ between the test's thread and the
  // serving thread.
  mutable std::mutex mu_;
  std::condition_variable started_cv_;
  bool started_ = false;
  bool owned_ = false;
  std::set<std::string> answered_;
  std::map<std::string, int> taken_;
  std::vector<GDBusMethodInvocation*> held_;
  guint32 next_id_ = 1;
  // Declared last and started in the constructor body, after every other member exists.
  std::thread thread_;
};

class PluginsOnDesktop : public DesktopTest {
 protected:
  // Builds the program with only the two facilities these cases drive, plus the app's command
  // handler.
  shell::Builder program() {
    shell::Builder builder;
    builder.args({"vorna"});
    builder.facility(shell::facilities::global_shortcut_facility());
    builder.facility(shell::facilities::notification_facility());
    builder.invoke_handler(app_lib::invoke_handler);
    return builder;
  }
  shell::Context context() {
    return app_lib::config::into_shell_context(
        app_lib::config::generate_context(app_lib::config::embedded_asset_table()));
  }
  // The info line holding the name and version shows that the page has loaded and run its script.
  bool page_ready() {
    return page_until("main", "document.getElementById('app-info').textContent === 'Vorna App 7.8.0'");
  }
  // A failed evaluation becomes a JSON string starting with "error: ", so comparisons fail with a
  // readable message instead of throwing.
  Json page(const std::string& body) {
    auto r = eval("main", body);
    return r ? *r : Json("error: " + r.error());
  }
  // The permission reports granted only while a service answers; with none it reports denied. That
  // makes it a probe for a daemon on the bus.
  bool service_answers() {
    return page(console("plugin:notification|is_permission_granted", "{}")) == Json::parse(R"(["ok", "true"])");
  }
  // Runs the command from the page and asks for the window's state right after it: {"order": which of the two
  // was answered first, "outcome": the command's ["ok"|"rejected", value], "seconds": the whole run's time}.
  Json alongside_window_query(const std::string& command, const Json& args) {
    // The clock covers the whole page evaluation, so "seconds" includes the command's time-out.
    const auto start = std::chrono::steady_clock::now();
    // The command is started without awaiting it; the window query is then awaited. If the command
    // blocked the program, the window query could only finish after it, and "window" would come
    // second.
    Json r = page(
        "const order = [];"
        "const slow = window.__VORNA__.invoke(" +
        Json(command).dump() + ", " + args.dump() +
        ")"
        "  .then((v) => ['ok', v], (e) => ['rejected', String(e)]).finally(() => order.push('command'));"
        "await window.__VORNA__.window.isVisible();"
        "order.push('window');"
        "return {order, outcome: await slow};");
    // An error string has no fields, so the time is added only to an object result.
    if (r.is_object()) r["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
};

// Far below what 64 calls each waiting out their time would take.
constexpr double kCommandBound = 10;

// dunst answers on the session bus and closes the one notification with dunstctl. The closed event
// must carry the id that notify returned and the reason "dismissed".
TEST_F(PluginsOnDesktop, TheDaemonShowsTheNotificationAndItsCloseReachesThePage) {
  if (!have("dunst") || !have("dunstctl")) GTEST_SKIP() << "dunst is not installed";
  testsupport::ChildProcess dunst({"dunst"}, testsupport::environment_without({}));
  ASSERT_TRUE(dunst.started());
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    ASSERT_TRUE(eventually([&] { return service_answers(); })) << "dunst is on the bus";
    EXPECT_EQ(page(console("plugin:notification|request_permission", "{}")), Json::parse(R"(["ok", "\"granted\""])"));
    auto shown = page(console("plugin:notification|notify", R"({"title": "Focus done", "body": "Take a break"})"));
    ASSERT_EQ(shown[0], Json("ok")) << shown;
    // The console returns the command's value as JSON text, so the id is parsed out of the second
    // field.
    const Json id = Json::parse(shown[1].get<std::string>());
    ASSERT_TRUE(eventually([&] { return run_tool("dunstctl count displayed") == "1\n"; }));
    ASSERT_EQ(std::system("dunstctl close"), 0);
    ASSERT_TRUE(eventually([&] { return page(logged("notification-closed")).size() == 1; }));
    EXPECT_EQ(desktoptest::unordered(page(logged("notification-closed"))[0]),
              desktoptest::unordered(Json{{"id", id}, {"reason", "dismissed"}}));
    // What the daemon got: the closed notification is in its history with its title and body.
    const Json history = Json::parse(run_tool("dunstctl history"), nullptr, false);
    ASSERT_FALSE(history.is_discarded());
    // The first entry of dunst's history holds this notification, the only one shown.
    const Json& entry = history["data"][0][0];
    EXPECT_EQ(entry["summary"]["data"], Json("Focus done"));
    EXPECT_EQ(entry["body"]["data"], Json("Take a break"));
    EXPECT_EQ(entry["id"]["data"], id);
    // Once closed, the notification is no longer among the active ones.
    EXPECT_EQ(page(console("plugin:notification|get_active", "{}")), Json::parse(R"(["ok", "[]"])"));
  });
  EXPECT_EQ(code, 0);
}

// dunst offers a notification's actions through its menu program (dmenu's protocol: the choices on its input,
// the chosen line on its output); ours picks "Stop" as a user would.
TEST_F(PluginsOnDesktop, AnActionTheUserChoosesInTheDaemonReachesThePage) {
  if (!have("dunst") || !have("dunstctl")) GTEST_SKIP() << "dunst is not installed";
  // The menu script copies what dunst offers into "offered" and outputs only the line for Stop,
  // which dunst then reports as the chosen action.
  testsupport::TempDir dir;
  const std::string menu = (dir / "menu").string(), offered = (dir / "offered").string();
  {
    // The streams are temporaries, so both files are flushed and closed before dunst reads them.
    std::ofstream(menu) << "#!/bin/sh\ntee '" << offered << "' | grep -F '#Stop ('\n";
    std::ofstream(dir / "dunstrc") << "[global]\n    dmenu = " << menu << "\n";
  }
  // dunst has to execute the script, so the owner gets execute permission.
  fs::permissions(menu, fs::perms::owner_all);
  testsupport::ChildProcess dunst({"dunst", "-config", (dir / "dunstrc").string()},
                                  testsupport::environment_without({}));
  ASSERT_TRUE(dunst.started());
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    ASSERT_TRUE(eventually([&] { return service_answers(); })) << "dunst is on the bus";
    EXPECT_EQ(page(console("plugin:notification|register_action_types", R"({"types": [{"id": "timer", "actions": [
                {"id": "snooze-5", "title": "Snooze"}, {"id": "stop-timer", "title": "Stop"}]}]})")),
              Json::parse(R"(["ok", "null"])"));
    auto shown = page(console("plugin:notification|notify", R"({"title": "Focus done", "actionTypeId": "timer"})"));
    ASSERT_EQ(shown[0], Json("ok")) << shown;
    const Json id = Json::parse(shown[1].get<std::string>());
    ASSERT_TRUE(eventually([&] { return run_tool("dunstctl count displayed") == "1\n"; }));
    // Two actions and none named "default": the daemon asks its menu which one.
    ASSERT_EQ(std::system("dunstctl action 0"), 0);
    ASSERT_TRUE(eventually([&] { return page(logged("notification-action")).size() == 1; }))
        << testsupport::read_file(offered);
    EXPECT_EQ(desktoptest::unordered(page(logged("notification-action"))[0]),
              desktoptest::unordered(Json{{"id", id}, {"actionId", "stop-timer"}}));
    // Shows that Snooze was on the menu's input too, so Stop was not the only choice.
    EXPECT_NE(testsupport::read_file(offered).find("Snooze"), std::string::npos) << "both actions were offered";
  });
  EXPECT_EQ(code, 0);
}

// Any client of the bus may emit the service's signals under its name's interface, to everyone or to us
// alone: only the signals of the name's owner reach the page.
TEST_F(PluginsOnDesktop, SignalsOfAnotherBusClientAreIgnored) {
  if (!have("dunst") || !have("dunstctl") || !have("gdbus")) GTEST_SKIP() << "dunst or gdbus is not installed";
  testsupport::ChildProcess dunst({"dunst"}, testsupport::environment_without({}));
  ASSERT_TRUE(dunst.started());
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    ASSERT_TRUE(eventually([&] { return service_answers(); })) << "dunst is on the bus";
    auto shown = page(console("plugin:notification|notify", R"({"title": "Focus done"})"));
    ASSERT_EQ(shown[0], Json("ok")) << shown;
    const std::string id = shown[1].get<std::string>();
    ASSERT_TRUE(eventually([&] { return run_tool("dunstctl count displayed") == "1\n"; }));
    // g_bus_get_sync returns the process's shared session connection, so its unique name is the
    // one the program listens on.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // the one the program uses
    ASSERT_TRUE(bus);
    const std::string ours = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    // Each forged signal is sent twice: first broadcast with no destination, then addressed to the
    // program's connection alone.
    for (const std::string& dest : {std::string(), "--dest " + ours}) {
      const std::string emit = "gdbus emit --session " + dest +
                               " --object-path /org/freedesktop/Notifications --signal org.freedesktop.Notifications.";
      ASSERT_EQ(std::system((emit + "ActionInvoked 'uint32 " + id + "' \"'stop-timer'\"").c_str()), 0);
      // The forged close uses reason 1, while dunst's own close has the reason that reads
      // "dismissed", so a forged close reaching the page would show as a second event or a
      // different reason.
      ASSERT_EQ(std::system((emit + "NotificationClosed 'uint32 " + id + "' 'uint32 1'").c_str()), 0);
    }
    // The service's own close comes after them, and it is the one the page gets.
    ASSERT_EQ(std::system("dunstctl close"), 0);
    // Exactly one close after both rounds of forgeries: only dunst's got through.
    ASSERT_TRUE(eventually([&] { return page(logged("notification-closed")).size() == 1; }));
    EXPECT_EQ(desktoptest::unordered(page(logged("notification-closed"))[0]),
              desktoptest::unordered(Json{{"id", Json::parse(id)}, {"reason", "dismissed"}}));
    // No forged ActionInvoked reached the page either.
    EXPECT_EQ(page(logged("notification-action")), Json::array());
  });
  EXPECT_EQ(code, 0);
}

// Without a daemon, notify must reject with a readable message and report permission as denied.
// Commands of other facilities must still answer.
TEST_F(PluginsOnDesktop, NoNotificationServiceIsAClearErrorAndTheProgramGoesOn) {
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    // Skipped when a service answers, because then there is no failure to observe.
    if (service_answers()) GTEST_SKIP() << "a notification service answers on this bus";
    auto r = page(console("plugin:notification|notify", R"({"title": "x"})"));
    EXPECT_EQ(r[0], Json("rejected")) << r;
    EXPECT_NE(r[1].get<std::string>().find("no notification service answers on the session bus"), std::string::npos)
        << r;
    EXPECT_EQ(page(console("plugin:notification|permission_state", "{}")), Json::parse(R"(["ok", "\"denied\""])"));
    EXPECT_EQ(page(console("plugin:app|name", "{}")), Json::parse(R"(["ok", "\"Vorna App\""])"));
  });
  EXPECT_EQ(code, 0);
}

TEST_F(PluginsOnDesktop, AHungServiceCostsACommandOneCallsTimeAndHoldsUpNothingElse) {
  // The hung service takes the name before the program starts, so the program's first call goes to
  // it.
  HungNotificationService service;
  ASSERT_TRUE(service.owns_name());
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    Json batch = Json::array();
    // 64 notifications: if each call waited out its own 3 s, the batch would take 192 s, far above
    // kCommandBound.
    for (int i = 0; i < 64; ++i) batch.push_back({{"title", "n" + std::to_string(i)}});
    const Json shown = alongside_window_query("plugin:notification|batch", {{"notifications", batch}});
    ASSERT_TRUE(shown.is_object()) << shown;
    EXPECT_EQ(shown["outcome"], Json::parse(R"(["rejected", "the notification service did not answer within 3 s"])"));
    EXPECT_LT(shown["seconds"].get<double>(), kCommandBound);
    EXPECT_EQ(shown["order"], Json::parse(R"(["window", "command"])")) << "the window query waited for the batch";
    // Only one Notify reached the service, so the batch stops at its first unanswered call.
    EXPECT_EQ(service.taken("Notify"), 1) << "the batch ends at the call that was not answered";
    // A service that did not answer counts as no service, so the permission reads denied.
    EXPECT_EQ(page(console("plugin:notification|permission_state", "{}")), Json::parse(R"(["ok", "\"denied\""])"));

    // The calls waiting for the service are bounded: with 256 unanswered, the next is refused at once, before
    // any of them has run out of time.
    const Json waiting = page(
        "const order = [], calls = [];"
        "for (let i = 0; i < 257; ++i)"
        "  calls.push(window.__VORNA__.invoke('plugin:notification|notify', {title: 'w' + i})"
        "    .then((v) => ['ok', v], (e) => ['rejected', String(e)]).finally(() => order.push(i)));"
        "const outcomes = await Promise.all(calls);"
        "return {first: order[0], last: outcomes[256],"
        "        timedOut: outcomes.filter((o) => o[1].includes('did not answer within 3 s')).length};");
    // The batch's held call already timed out on the program's side, so it does not count toward
    // the 256 calls still waiting.
    ASSERT_TRUE(waiting.is_object()) << waiting;
    EXPECT_EQ(waiting["last"],
              Json::parse(R"(["rejected", "the notification service has not answered 256 calls yet"])"));
    // Call 256 is the first to settle, so its refusal came at once and not after a 3 s time-out.
    EXPECT_EQ(waiting["first"], Json(256)) << "the refusal came before any time-out";
    EXPECT_EQ(waiting["timedOut"], Json(256));
    // The refused call was never sent, so the service saw the batch's one call plus 256.
    EXPECT_EQ(service.taken("Notify"), 1 + 256) << "the refused call never reached the service";

    // Shown, but closing hangs: the same for a long list of ids.
    service.answer("Notify");
    const Json ids = page(console("plugin:notification|batch", Json{{"notifications", batch}}.dump()));
    ASSERT_EQ(ids[0], Json("ok")) << ids;
    // The batch returned ids 1 to 64, and cancel gets all of them. It stops at the first close
    // that times out, which is why the message names notification 1.
    const Json closed =
        alongside_window_query("plugin:notification|cancel", {{"ids", Json::parse(ids[1].get<std::string>())}});
    ASSERT_TRUE(closed.is_object()) << closed;
    EXPECT_EQ(closed["outcome"], Json::parse(R"(["rejected",
        "the notification service did not close notification 1: it did not answer within 3 s"])"));
    EXPECT_LT(closed["seconds"].get<double>(), kCommandBound);
    EXPECT_EQ(closed["order"], Json::parse(R"(["window", "command"])"));
    // One CloseNotification shows that cancel gave up at its first unanswered close and did not
    // try the other 63.
    EXPECT_EQ(service.taken("CloseNotification"), 1);
    EXPECT_EQ(page(console("plugin:app|name", "{}")), Json::parse(R"(["ok", "\"Vorna App\""])"));
  });
  EXPECT_EQ(code, 0);
}

// Another client holds Alt+F2, so registering it must fail with a clear error. The registered
// shortcut must fire on a real key press, and stop firing once unregistered.
TEST_F(PluginsOnDesktop, XdotoolFiresARegisteredShortcutUntilItIsUnregistered) {
  if (!have("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  // Another client holds Alt+F2.
  desktoptest::OtherClientGrab other("F2");
  ASSERT_TRUE(other.held());
  const int code = run(program(), context(), [&](const shell::App&) {
    ASSERT_TRUE(page_ready());
    const std::string space = R"({"shortcut": "CommandOrControl+Shift+Space"})";
    EXPECT_EQ(page(console("plugin:global-shortcut|register", space)), Json::parse(R"(["ok", "null"])"));
    EXPECT_EQ(page(console("plugin:global-shortcut|is_registered", space)), Json::parse(R"(["ok", "true"])"));
    // One key stroke from xdotool sends a press and a release, so two events are expected.
    ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
    ASSERT_TRUE(eventually([&] { return page(logged("global-shortcut")).size() == 2; }))
        << page(logged("global-shortcut"));
    EXPECT_EQ(desktoptest::unordered(page(logged("global-shortcut"))),
              nlohmann::json::parse(R"([{"shortcut": "CommandOrControl+Shift+Space", "state": "Pressed"},
                                        {"shortcut": "CommandOrControl+Shift+Space", "state": "Released"}])"));

    EXPECT_EQ(page(console("plugin:global-shortcut|unregister", space)), Json::parse(R"(["ok", "null"])"));
    ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
    // A second shortcut's event marks the point by which the first one's would have come.
    EXPECT_EQ(page(console("plugin:global-shortcut|register", R"({"shortcut": "Alt+F1"})")),
              Json::parse(R"(["ok", "null"])"));
    ASSERT_EQ(std::system("xdotool key alt+F1"), 0);
    // The wait ends once Alt+F1's events are in. Exactly four means the stroke after unregister
    // added none; otherwise there would be six.
    ASSERT_TRUE(eventually([&] { return page(logged("global-shortcut")).size() >= 4; }));
    const Json after = page(logged("global-shortcut"));
    ASSERT_EQ(after.size(), 4u) << after;
    // Index 2 is Alt+F1's press, directly after the first shortcut's two events.
    EXPECT_EQ(after[2]["shortcut"], Json("Alt+F1"));

    auto held = page(console("plugin:global-shortcut|register", R"({"shortcut": "Alt+F2"})"));
    EXPECT_EQ(
        held,
        Json::parse(
            R"(["rejected", "cannot register shortcut \"Alt+F2\": another program already holds this key combination"])"));
    // Drops the grabs still held, Alt+F1 among them, so none remain on the root window.
    EXPECT_EQ(page(console("plugin:global-shortcut|unregister_all", "{}")), Json::parse(R"(["ok", "null"])"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
