#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"

namespace {

using namespace shell;
using shelltest::Harness;

class AllowList final : public CallAdmission {
 public:
  explicit AllowList(std::set<std::string> names) : names_(std::move(names)) {}
  bool allows_builtin(const Invoke& call) const override {
    return call.window_label == "main" && names_.contains(call.name);
  }

 private:
  std::set<std::string> names_;
};

Invoke call(std::string name, std::string label = "main", bool local = true) {
  Invoke i;
  i.name = std::move(name);
  i.window_label = std::move(label);
  i.local_origin = local;
  return i;
}

Reply get(std::future<Reply> f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no reply");
  return f.get();
}

class InvokeTest : public testing::Test {
 protected:
  void SetUp() override {
    Context ctx = shelltest::two_windows();
    ctx.admission = std::make_shared<AllowList>(std::set<std::string>{"plugin:app|version", "plugin:app|bundle_type"});
    Builder b;
    b.facility(Facility{"app", {}, [](std::string_view command, const Invoke&, const Resolver& r, const App&) {
                          if (command != "version") return false;
                          r.resolve("7.8.0");
                          return true;
                        }});
    b.invoke_handler([](const Invoke& c, const Resolver& r, const App&) {
      if (c.name == "echo") {
        r.resolve(*c.json());
        return true;
      }
      if (c.name == "explode") throw std::runtime_error("operation blew up");
      if (c.name == "twice") {
        r.resolve(1);
        r.resolve(2);
        return true;
      }
      if (c.name == "forget") return true;  // claims the call and drops the resolver
      return false;
    });
    h.start(std::move(b), std::move(ctx));
  }
  Harness h;
};

TEST_F(InvokeTest, AdmissionAndRoutingTable) {
  struct Case {
    Invoke in;
    bool ok;
    Json value;
  } cases[] = {
      {call("echo"), true, Json::object()},
      {call("Echo"), false, "Command Echo not found"},
      {call("echo "), false, "Command echo  not found"},
      {call("echo", "main", /*local=*/false), false, "Command echo not allowed by ACL"},
      {call("plugin:app|version"), true, "7.8.0"},
      {call("plugin:app|version", "quick-dump"), false, "Command plugin:app|version not allowed by ACL"},
      {call("plugin:app|version", "main", false), false, "Command plugin:app|version not allowed by ACL"},
      {call("plugin:app|identifier"), false, "Command plugin:app|identifier not allowed by ACL"},
      // granted, but nobody carries it out
      {call("plugin:app|bundle_type"), false, "Command plugin:app|bundle_type is not available on this platform"},
      {call("explode"), false, "operation blew up"},
      {call("forget"), false, "Command forget was dropped without an answer"},
  };
  for (auto& c : cases) {
    std::string name = c.in.name;
    Reply r = get(h.backend->invoke(std::move(c.in)));
    EXPECT_EQ(r.ok, c.ok) << name;
    EXPECT_EQ(r.value, c.value) << name;
  }
}

TEST_F(InvokeTest, SecondAnswerIsIgnoredAndCounted) {
  auto before = Resolver::ignored_answers();
  Reply r = get(h.backend->invoke(call("twice")));
  EXPECT_EQ(r.value, 1);
  h.sync();  // the second answer comes right after the first, on the main thread
  EXPECT_EQ(Resolver::ignored_answers(), before + 1);
}

}  // namespace
