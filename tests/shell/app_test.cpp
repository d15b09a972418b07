/*
 * Tests the shell application object, run by a Harness against a fake window backend. The tests
 * cover the lifecycle: setup, ready, exit requests that may be prevented, exit codes, fatal setup
 * errors, and closing or destroying windows until exit. They also cover emitting events from many
 * threads, the event-name rule, per-type managed state, facility registration and injected
 * failures of window operations. Recorder collects run events as strings made by describe, so a
 * whole sequence is compared at once. After acting through the app or the backend, a test calls
 * sync before reading backend state, and join returns the exit code.
 */
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>

#include "harness.hpp"
#include "shell/event_name.hpp"

namespace {

using namespace shell;
using shelltest::Harness;

// Events may be recorded on a thread other than the test's, so both add and get take the mutex;
// get returns a copy.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Flattens a run event to a short string; window events show the label and the numeric kind, as in
// "window:main:0".
std::string describe(const RunEvent& e) {
  if (std::holds_alternative<ReadyEvent>(e)) return "ready";
  if (auto* x = std::get_if<ExitRequestedEvent>(&e))
    return "exit-requested:" + (x->code ? std::to_string(*x->code) : std::string("none"));
  if (std::holds_alternative<ExitEvent>(e)) return "exit";
  auto& w = std::get<WindowRunEvent>(e);
  return "window:" + w.label + ":" + std::to_string(static_cast<int>(w.kind));
}

TEST(AppLifecycle, WindowsThenSetupOnceThenRunEventsThenExitCode) {
  Harness h;
  Recorder rec;
  Context ctx = shelltest::two_windows();
  // Declared with create=false, so the backend never gets this window and setup counts only two.
  ctx.windows.push_back(shelltest::window("later", true, /*create=*/false));
  Builder b;
  b.setup([&](App& app) -> Result<> {
    // Setup runs once, after the windows exist and before ready, as the recorded count and order
    // show.
    rec.add("setup windows=" + std::to_string(app.window_labels().size()));
    return {};
  });
  h.start(std::move(b), std::move(ctx), [&](const App&, const RunEvent& e) { rec.add(describe(e)); });
  h.sync();
  h.app->exit(7);
  EXPECT_EQ(h.join(), 7);
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"setup windows=2", "ready", "exit-requested:7", "exit"}));
  EXPECT_TRUE(h.backend->window("main")->visible);
  EXPECT_FALSE(h.backend->window("quick-dump")->visible);
  EXPECT_FALSE(h.backend->window("later"));
}

TEST(AppLifecycle, ExitCanBePreventedAndSignalsRequestExitWithoutCode) {
  Harness h;
  Recorder rec;
  std::atomic<int> requests{0};
  h.start(Builder{}, shelltest::two_windows(), [&](const App&, const RunEvent& e) {
    rec.add(describe(e));
    // Only the first exit request is prevented. The count is atomic because the handler does not
    // run on the test thread.
    if (auto* x = std::get_if<ExitRequestedEvent>(&e))
      if (requests++ == 0) x->api.prevent();
  });
  h.app->exit(3);
  h.sync();
  // The prevented exit(3) leaves the app running.
  EXPECT_FALSE(h.finished());
  h.backend->signal_exit();
  // The signal's request carries no code, so the exit code is 0.
  EXPECT_EQ(h.join(), 0);
  EXPECT_EQ(rec.get(), (std::vector<std::string>{"ready", "exit-requested:3", "exit-requested:none", "exit"}));
}

TEST(AppLifecycle, SetupErrorIsFatal) {
  // EXPECT_EXIT runs the block in a child process; a failing setup must end it with code 101 and
  // print the error text.
  EXPECT_EXIT(
      {
        Harness h;
        Builder b;
        b.setup([](App&) -> Result<> { return error("tray failed"); });
        h.start(std::move(b), shelltest::two_windows());
        h.join();
      },
      testing::ExitedWithCode(101), "tray failed");
}

TEST(AppLifecycle, CloseRequestPreventedKeepsWindowOtherwiseLastCloseRequestsExit) {
  Harness h;
  Recorder rec;
  h.start(Builder{}, shelltest::two_windows(), [&](const App& app, const RunEvent& e) {
    rec.add(describe(e));
    if (auto* w = std::get_if<WindowRunEvent>(&e);
        w && w->kind == WindowEventKind::CloseRequested && w->label == "main") {
      (void)app.get_window("main")->hide();
      // Preventing the close keeps main alive, and because it was hidden first, it stays alive but
      // invisible.
      w->api->prevent();
    }
  });
  h.backend->request_close("main");
  h.sync();
  ASSERT_TRUE(h.app->get_window("main"));
  EXPECT_FALSE(h.backend->window("main")->visible);
  EXPECT_FALSE(h.backend->window("main")->destroyed);

  // The handler only prevents closes of main, so this close goes through and destroys quick-dump.
  ASSERT_TRUE(h.app->get_window("quick-dump")->close());
  h.sync();
  EXPECT_FALSE(h.app->get_window("quick-dump"));
  EXPECT_TRUE(h.backend->window("quick-dump")->destroyed);
  EXPECT_FALSE(h.finished());  // main is still there
  auto r = h.backend->window("quick-dump");
  EXPECT_EQ(h.app->window_labels(), std::vector<std::string>{"main"});
  h.app->exit(0);
  EXPECT_EQ(h.join(), 0);
  auto seen = rec.get();
  // seen[0] is "ready". quick-dump's close request (kind 0) is followed by a second event of kind
  // 1 once its close went through.
  EXPECT_EQ(seen[1], "window:main:0");
  EXPECT_EQ(seen[2], "window:quick-dump:0");
  EXPECT_EQ(seen[3], "window:quick-dump:1");
}

TEST(AppLifecycle, DestroyingTheLastWindowRequestsExit) {
  Harness h;
  Context ctx;
  ctx.windows = {shelltest::window("only")};
  h.start(Builder{}, std::move(ctx));
  // An unprevented close of the only window destroys it, which requests exit with code 0.
  h.backend->request_close("only");
  EXPECT_EQ(h.join(), 0);
}

TEST(Emit, FromEightThreadsWhileMainThreadIsBlocked) {
  Harness h;
  h.start(Builder{}, shelltest::two_windows());
  std::vector<std::pair<int, int>> heard;  // main thread only
  h.app->listen("tick", [&](const Json& p) { heard.emplace_back(p["t"].get<int>(), p["i"].get<int>()); });

  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  // Posts a job that spins on the backend's main thread until released, so no emit can be
  // delivered while it runs.
  h.backend->post([&] {
    blocked = true;
    while (!release) std::this_thread::yield();
  });
  // Asserted so the emitters only start once the main thread is really held.
  ASSERT_TRUE(testsupport::wait_until([&] { return blocked.load(); }));

  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> emitters;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    emitters.emplace_back([&, t] {
      // emit returns false on failure; none is expected from any thread.
      for (int i = 0; i < kEach; ++i)
        if (!h.app->emit("tick", Json{{"t", t}, {"i", i}})) ++failures;
    });
  for (auto& e : emitters) e.join();  // finishes although the main thread is still blocked
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(blocked);
  // Nothing reaches a window while the main thread is held; delivery waits until it is free.
  EXPECT_TRUE(h.backend->events("main").empty());
  release = true;
  h.sync();

  // 8 × 500 = 4000 events reach each of the two windows and the app listener.
  for (const char* label : {"main", "quick-dump"}) EXPECT_EQ(h.backend->events(label).size(), size_t(kThreads * kEach));
  ASSERT_EQ(heard.size(), size_t(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  // Order across threads is free, but within one thread i must run 0, 1, 2 and so on.
  for (auto [t, i] : heard) EXPECT_EQ(i, next[t]++) << "events of one thread arrive in order";
}

TEST(Emit, EventNameRule) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"lan-peers-changed", true},
      {"a/b:c_d", true},
      {"", true},
      {"caf\xC3\xA9", true},
      {"\xE6\x97\xA5\xE6\x9C\xAC", true},  // Japanese letters
      {"\xD9\xA3", true},                  // Arabic-Indic digit three
      {"has space", false},
      {"dot.ted", false},
      {"bad\xFF", false},
      {"smile\xF0\x9F\x98\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_event_name(c.name), c.ok) << c.name;

  Harness h;
  h.start(Builder{}, shelltest::two_windows());
  // An invalid name makes emit return false rather than send anything.
  EXPECT_FALSE(h.app->emit("a b", "x"));
  // emit_to delivers to the named window only.
  ASSERT_TRUE(h.app->emit_to("quick-dump", "only-here", "x"));
  h.sync();
  EXPECT_TRUE(h.backend->events("main").empty());
  ASSERT_EQ(h.backend->events("quick-dump").size(), 1u);
  EXPECT_EQ(h.backend->events("quick-dump")[0].payload, "x");
}

struct Counter {
  int value = 0;
};
struct Other {
  std::string text;
};

TEST(ManagedState, OneValuePerTypeLookedUpFromAnyThread) {
  Builder b;
  // manage returns the builder so the calls chain, and it holds one value per type.
  b.manage<Counter>(Counter{41}).manage<Other>(Other{"hi"});
  auto app = b.build(Context{});
  ASSERT_TRUE(app);
  // state gives a reference to the single shared value: the increment from 41 is read as 42 on
  // another thread, ordered by the join.
  app->state<Counter>().value++;
  std::thread([&] { EXPECT_EQ(app->state<Counter>().value, 42); }).join();
  EXPECT_EQ(app->state<Other>().text, "hi");
  // try_state returns null for an unmanaged type, where state ends the process.
  EXPECT_EQ(app->try_state<std::string>(), nullptr);
}

TEST(ManagedStateDeathTest, DuplicateOrMissingTypeIsFatal) {
  // Managing a type twice exits with "already managed", and state on an unmanaged type exits with
  // "not managed"; both use code 101.
  EXPECT_EXIT(
      {
        Builder b;
        b.manage<Counter>().manage<Counter>();
      },
      testing::ExitedWithCode(101), "already managed");
  EXPECT_EXIT(
      {
        auto app = Builder{}.build(Context{});
        app->state<Counter>();
      },
      testing::ExitedWithCode(101), "not managed");
}

TEST(Facilities, RegisteredInOrderWithTheirSettings) {
  Context ctx;
  ctx.plugins = OrderedJson{{"deep-link", {{"desktop", {{"schemes", {"vorna"}}}}}}};
  std::vector<std::string> order;
  Builder b;
  for (const char* name : {"single-instance", "deep-link", "updater"})
    b.facility(Facility{name,
                        [&order, name](const App&, const Json& settings) -> Result<> {
                          order.push_back(std::string(name) + "=" + settings.dump());
                          return {};
                        },
                        {}});
  auto app = b.build(std::move(ctx));
  ASSERT_TRUE(app);
  // Callbacks run in the order the facilities were added, and facility_names keeps that order.
  EXPECT_EQ(order, (std::vector<std::string>{"single-instance=null", R"(deep-link={"desktop":{"schemes":["vorna"]}})",
                                             "updater=null"}));
  EXPECT_EQ(app->facility_names(), (std::vector<std::string>{"single-instance", "deep-link", "updater"}));

  Builder failing;
  // An error from a facility callback fails build, and the error text contains the callback's
  // message.
  failing.facility(Facility{"updater", [](const App&, const Json&) -> Result<> { return error("bad key"); }, {}});
  auto r = failing.build(Context{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("bad key"), std::string::npos);
}

TEST(Windows, OperationsCanBeMadeToFail) {
  Harness h;
  h.start(Builder{}, shelltest::two_windows());
  auto w = h.app->get_window("main");
  ASSERT_TRUE(w);
  // This failure applies to one hide only: the failed hide leaves main visible, and the next hide
  // succeeds.
  h.hooks().fail("main:hide", "hide refused");
  auto r = w->hide();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "hide refused");
  EXPECT_TRUE(h.backend->window("main")->visible);
  EXPECT_TRUE(w->hide());  // one failure only
  // Unlike the one-shot hide failure, this one is still in force on the second query. After
  // clear_failures, the query answers false because the second hide succeeded.
  h.hooks().fail("main:is_visible", "query failed", -1);
  EXPECT_FALSE(w->is_visible());
  EXPECT_FALSE(w->is_visible());
  h.hooks().clear_failures();
  EXPECT_EQ(w->is_visible(), false);
  ASSERT_TRUE(w->set_progress_bar(ProgressState::Paused, 40));
  EXPECT_EQ(h.backend->window("main")->progress_state, ProgressState::Paused);
  EXPECT_EQ(h.backend->window("main")->progress, 40u);
  // ops lists only operations that went through: the successful hide and set_progress_bar, not the
  // failed hide or the visibility queries.
  EXPECT_EQ(h.backend->window("main")->ops, (std::vector<std::string>{"hide", "set_progress_bar"}));
}

}  // namespace
