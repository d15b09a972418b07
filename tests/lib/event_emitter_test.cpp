#include "lib/event_emitter.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "shell/headless/headless_backend.hpp"
#include "support/temp_dir.hpp"

namespace {

using shell::Json;

class EmitterTest : public testing::Test {
 protected:
  void SetUp() override {
    shell::Context ctx;
    shell::WindowSpec main;
    main.label = "main";
    ctx.windows = {main};
    shell::Builder b;
    b.backend(backend);
    app = *b.build(std::move(ctx));
    loop = std::thread([this] { app->run_return({}); });
    ASSERT_TRUE(testsupport::wait_until([&] { return backend->running(); }));
  }
  void TearDown() override {
    app->exit(0);
    loop.join();
  }
  std::vector<shell::headless::RecordedEvent> settle(std::size_t n) {
    testsupport::wait_until([&] { return backend->events("main").size() >= n; });
    return backend->events("main");
  }

  std::shared_ptr<shell::headless::HeadlessBackend> backend = std::make_shared<shell::headless::HeadlessBackend>();
  std::optional<shell::App> app;
  std::thread loop;
};

TEST_F(EmitterTest, PayloadArrivesAsAStringAndBadNamesVanish) {
  auto listener = app_lib::make_lan_event_listener(*app);
  (*listener)("lan has space", "{}");
  (*listener)("lan.dotted", "{}");
  (*listener)("lan-auth-mode-changed", "{}");
  (*listener)("lan-peers-changed", "");
  auto events = settle(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "lan-auth-mode-changed");
  EXPECT_EQ(events[0].payload, Json("{}"));  // the text, not an object
  EXPECT_TRUE(events[0].payload.is_string());
  EXPECT_EQ(events[1].payload, Json(""));
}

TEST_F(EmitterTest, CallableFromManyThreads) {
  auto listener = app_lib::make_lan_event_listener(*app);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 100; ++i) (*listener)("lan-folder-updated", R"({"mountId":"mount_1"})");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(settle(400).size(), 400u);
}

}  // namespace
