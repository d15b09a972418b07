#pragma once
// Runs an application's main loop on a thread of its own so a test can drive it from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/shell/headless_hooks.hpp"
#include "support/temp_dir.hpp"

namespace shelltest {

inline shell::WindowSpec window(std::string label, bool visible = true, bool create = true) {
  shell::WindowSpec w;
  w.label = std::move(label);
  w.visible = visible;
  w.create = create;
  return w;
}

inline shell::Context two_windows() {
  shell::Context c;
  c.product_name = "Vorna App";
  c.identifier = "com.vorna.test";
  c.windows = {window("main"), window("quick-dump", false)};
  return c;
}

// A built-in command's call from the window `label`; `local` when it comes from the application's own content.
inline shell::Invoke call(std::string name, shell::Json args = shell::Json::object(), std::string label = "main",
                          bool local = true) {
  shell::Invoke i;
  i.name = std::move(name);
  i.body = std::move(args);
  i.window_label = std::move(label);
  i.local_origin = local;
  return i;
}

// A program call from the window "main", with JSON arguments or a byte body.
inline shell::Invoke call_from_main(std::string name,
                                    std::variant<shell::Json, std::vector<std::uint8_t>> body = shell::Json::object()) {
  shell::Invoke i;
  i.name = std::move(name);
  i.body = std::move(body);
  i.window_label = "main";
  return i;
}

class Harness {
 public:
  std::shared_ptr<shell::headless::HeadlessBackend> backend = std::make_shared<shell::headless::HeadlessBackend>();
  std::optional<shell::App> app;

  // The test's hooks into `backend`, made on first use (a test that replaces `backend` does so first).
  testsupport::HeadlessHooks& hooks() {
    if (!hooks_ || &hooks_->backend() != backend.get()) hooks_.emplace(*backend);
    return *hooks_;
  }

  void start(shell::Builder builder, shell::Context context, shell::RunEventCallback cb = {}) {
    builder.backend(backend);
    auto built = builder.build(std::move(context));
    if (!built) throw std::runtime_error(built.error());
    app = *built;
    loop_ = std::thread([this, cb = std::move(cb)] { code_ = app->run_return(cb); });
    if (!testsupport::wait_until([&] { return backend->running(); })) throw std::runtime_error("loop did not start");
    sync();  // Ready (windows, setup hook) runs first: after this the windows exist
  }
  // Runs f on the main loop and waits for it.
  void on_main(std::function<void()> f) {
    std::atomic<bool> done{false};
    backend->post([&] {
      f();
      done = true;
    });
    if (!testsupport::wait_until([&] { return done.load(); })) throw std::runtime_error("main loop stuck");
  }
  // Delivers the call as a page would and waits for its reply.
  shell::Reply invoke(shell::Invoke call) {
    auto f = backend->invoke(std::move(call));
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("no reply");
    return f.get();
  }
  // Two rounds: what a handler posts while it runs (an emit's delivery, say) is done by the second.
  void sync() {
    on_main([] {});
    on_main([] {});
  }
  int join() {
    if (loop_.joinable()) loop_.join();
    return code_;
  }
  bool finished() const { return code_ != -1; }
  ~Harness() {
    if (loop_.joinable()) {
      backend->quit(0);
      loop_.join();
    }
  }

 private:
  std::thread loop_;
  std::atomic<int> code_{-1};
  std::optional<testsupport::HeadlessHooks> hooks_;
};

// A fixture that checks tables of calls against the replies they get.
class ReplyTableTest : public testing::Test {
 protected:
  struct Case {
    shell::Invoke in;
    bool ok;
    shell::Json value;
  };
  shell::Reply run(shell::Invoke in) { return h.invoke(std::move(in)); }
  void check(std::vector<Case> cases) {
    for (auto& c : cases) {
      // Cut short: some cases carry arguments of many kilobytes.
      std::string what = c.in.name + " " + (c.in.json() ? c.in.json()->dump().substr(0, 200) : "<bytes>") + " from " +
                         c.in.window_label;
      shell::Reply r = run(std::move(c.in));
      EXPECT_EQ(r.ok, c.ok) << what;
      EXPECT_EQ(r.value, c.value) << what;
    }
  }
  Harness h;
};

}  // namespace shelltest
