#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>

#include "commands/discord.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "shell/harness.hpp"

namespace {

using namespace app_lib;
using shell::Json;

shell::Invoke call(std::string name, Json args = Json::object()) {
  shell::Invoke i;
  i.name = std::move(name);
  i.body = std::move(args);
  i.window_label = "main";
  return i;
}

shell::Reply wait(std::future<shell::Reply> f) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no reply");
  return f.get();
}

class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    shell::Builder b;
    platform::DiscordIpcSettings discord;
    discord.search_dirs = {dir_ / "none"};
    b.manage<commands::DiscordState>(discord);
    b.invoke_handler(invoke_handler);
    h_.start(std::move(b), shelltest::two_windows());
  }
  shell::Reply send(shell::Invoke c) { return wait(h_.backend->invoke(std::move(c))); }

  testsupport::TempDir dir_;
  shelltest::Harness h_;
};

TEST_F(DispatcherTest, NamesMatchWholeAndCaseSensitive) {
  for (const char* name :
       {"Get_idle_time", "get_idle_time ", " get_idle_time", "get_idle", "Block_hosts", "block_hosts "}) {
    auto r = send(call(name));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, Json("Command " + std::string(name) + " not found"));
  }
  EXPECT_TRUE(send(call("get_idle_time")).ok);
}

TEST_F(DispatcherTest, ArgumentErrorsNameTheFirstFailingKey) {
  const std::string badge = "invalid args `count` for command `set_taskbar_badge`: ";
  const std::string progress = "invalid args `progress` for command `set_taskbar_progress`: ";
  struct Case {
    shell::Invoke in;
    std::string error;
  } cases[] = {
      {call("set_taskbar_badge", {{"count", -1}}), badge + "invalid value: integer `-1`, expected u32"},
      {call("set_taskbar_badge", {{"count", 4294967296ull}}),
       badge + "invalid value: integer `4294967296`, expected u32"},
      {call("set_taskbar_badge", {{"count", 2.5}}), badge + "invalid type: floating point `2.5`, expected u32"},
      {call("set_taskbar_badge", {{"count", 3.0}}), badge + "invalid type: floating point `3.0`, expected u32"},
      {call("set_taskbar_badge", {{"count", "7"}}), badge + "invalid type: string \"7\", expected u32"},
      {call("set_taskbar_badge", {{"count", nullptr}}), badge + "invalid type: null, expected u32"},
      {call("set_taskbar_badge"), badge + "command set_taskbar_badge missing required key count"},
      {call("set_taskbar_badge", Json::array()), badge + "command set_taskbar_badge missing required key count"},
      {call("set_taskbar_progress", {{"state", 5}}),
       progress + "command set_taskbar_progress missing required key progress"},
      {call("update_jump_list", {{"isRunning", 1}}),
       "invalid args `isRunning` for command `update_jump_list`: invalid type: integer `1`, expected a boolean"},
      {call("set_tray_tooltip", {{"tooltip", {{"a", 1}}}}),
       "invalid args `tooltip` for command `set_tray_tooltip`: invalid type: map, expected a string"},
      {call("set_discord_presence", {{"details", 5}}),
       "invalid args `details` for command `set_discord_presence`: invalid type: integer `5`, expected a string"},
      {call("open_external_url", {{"url", "ftp://x"}}), "Invalid URL protocol: only http and https are allowed"},
  };
  for (auto& c : cases) {
    std::string name = c.in.name;
    auto r = send(std::move(c.in));
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.value, Json(c.error)) << name;
  }
}

TEST_F(DispatcherTest, BytesBodyFailsKeyedCommandsOnly) {
  auto bytes = [](std::string name) {
    auto c = call(std::move(name));
    c.body = std::vector<std::uint8_t>{1, 2};
    return c;
  };
  auto r = send(bytes("set_taskbar_badge"));
  EXPECT_EQ(r.value, Json("invalid args `count` for command `set_taskbar_badge`: command set_taskbar_badge expected a "
                          "value for key count but the IPC call used a bytes payload"));
  EXPECT_TRUE(send(bytes("get_idle_time")).ok);
  EXPECT_TRUE(send(bytes("get_active_window")).ok);
}

TEST_F(DispatcherTest, OptionalKeysAbsentOrNullAreNotGiven) {
  // No Discord is listening here: the presence call is accepted and does nothing, the explicit connect fails.
  auto r = send(call("set_discord_presence", {{"details", nullptr}}));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json(nullptr));
  r = send(call("init_discord_rpc", Json::array()));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, Json("Failed to connect to discord: IPCConnectionFailed"));
}

// Task rows run on the runtime and may answer out of order; exceptions become error replies.
TEST_F(DispatcherTest, TaskCommandsAnswerFromTheRuntimeInAnyOrder) {
  auto [release_tx, release_rx] = runtime::oneshot_stop();
  auto rx = std::make_shared<runtime::StopReceiver>(std::move(release_rx));
  auto tx = std::make_shared<runtime::StopSender>(std::move(release_tx));
  std::vector<CommandEntry> table{
      {"slow", TaskCommand([rx](CommandArgs, shell::App) -> asio::awaitable<CommandOutcome> {
         co_await rx->wait();
         co_return Json("slow");
       })},
      {"fast", TaskCommand([tx](CommandArgs a, shell::App) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(n, a.u16("n"));
         tx->send();
         co_return Json(n);
       })},
      {"boom", TaskCommand([](CommandArgs, shell::App) -> asio::awaitable<CommandOutcome> {
         throw std::runtime_error("task blew up");
         co_return Json(nullptr);
       })},
  };
  auto run = [&](shell::Invoke c) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto f = promise->get_future();
    shell::Resolver r(c.name, [promise](shell::Reply reply) { promise->set_value(std::move(reply)); });
    h_.on_main([&] { EXPECT_TRUE(dispatch(table, c, r, *h_.app)); });
    return f;
  };
  auto slow = run(call("slow"));
  auto bad = run(call("fast", {{"n", 70000}}));  // argument errors of tasks come from the task too
  EXPECT_EQ(wait(std::move(bad)).value,
            Json("invalid args `n` for command `fast`: invalid value: integer `70000`, expected u16"));
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  auto fast = run(call("fast", {{"n", 7}}));
  EXPECT_EQ(wait(std::move(fast)).value, Json(7));
  EXPECT_EQ(wait(std::move(slow)).value, Json("slow"));
  auto boom = wait(run(call("boom")));
  EXPECT_FALSE(boom.ok);
  EXPECT_EQ(boom.value, Json("task blew up"));
}

}  // namespace
