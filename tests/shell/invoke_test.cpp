/*
 * Tests how the backend admits, routes and answers invocations. SetUp grants three command names
 * in the "main" window through a fake admission, registers an "app" facility that answers only
 * "version", and adds an invoke handler that echoes, throws, answers twice or drops its resolver.
 * Each test sends Invoke values through h.backend->invoke and waits on the returned future with
 * get. Table tests check the refusal texts for case, spacing, origin and window, and the depth
 * bound on JSON bodies given as values, as text, and as emitted event payloads.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/shell/call_admission.hpp"
#include "util/json.hpp"

namespace {

using namespace shell;
using shelltest::Harness;

// Defaults to the "main" window and a local origin, the one pairing in which the fixture's
// admission grants names.
Invoke call(std::string name, std::string label = "main", bool local = true) {
  Invoke i;
  i.name = std::move(name);
  i.window_label = std::move(label);
  i.local_origin = local;
  return i;
}

// A call that never answers becomes a thrown runtime_error after ten seconds, so a broken route
// fails the test instead of hanging it.
Reply get(std::future<Reply> f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) throw std::runtime_error("no reply");
  return f.get();
}

class InvokeTest : public testing::Test {
 protected:
  void SetUp() override {
    Context ctx = shelltest::two_windows();
    ctx.admission = testsupport::FakeCallAdmission::names_in_window(
        "main", {"plugin:app|version", "plugin:app|set_app_theme", "plugin:event|emit"});
    Builder b;
    // The callback sees only the part after "plugin:app|"; because it returns false for everything
    // except "version", set_app_theme is granted but carried out by no one, and the table expects
    // its "not available on this platform" text.
    b.facility(Facility{"app", {}, [](std::string_view command, const Invoke&, const Resolver& r, const App&) {
                          if (command != "version") return false;
                          r.resolve("7.8.0");
                          return true;
                        }});
    // The handler sees bare names: "echo" resolves with the parsed body, "twice" resolves twice to
    // feed the ignored-answer counter, and "forget" claims the call without resolving, so its
    // reply comes from the dropped resolver.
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

// Matching is exact, so "Echo" and "echo " are not found. A non-local origin is refused by ACL
// even for echo, and "quick-dump" has no grants at all.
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
      {call("plugin:app|set_app_theme"), false, "Command plugin:app|set_app_theme is not available on this platform"},
      {call("explode"), false, "operation blew up"},
      {call("forget"), false, "Command forget was dropped without an answer"},
  };
  // c.in is moved into invoke, so its name is copied first to label failures.
  for (auto& c : cases) {
    std::string name = c.in.name;
    Reply r = get(h.backend->invoke(std::move(c.in)));
    EXPECT_EQ(r.ok, c.ok) << name;
    EXPECT_EQ(r.value, c.value) << name;
  }
}

TEST_F(InvokeTest, SecondAnswerIsIgnoredAndCounted) {
  // ignored_answers is a static count shared across tests, so the check compares with the value
  // read before the call, not with zero.
  auto before = Resolver::ignored_answers();
  Reply r = get(h.backend->invoke(call("twice")));
  EXPECT_EQ(r.value, 1);
  h.sync();  // the second answer comes right after the first, on the main thread
  EXPECT_EQ(Resolver::ignored_answers(), before + 1);
}

// Arrays inside arrays, `depth` levels, built without recursion.
Json nested(std::size_t depth, Json inner = nullptr) {
  // Each pass wraps the tree in a new one-element array, so nested(2) gives [[null]] and nested(0)
  // returns inner unchanged. Moving rather than copying keeps the build from recursing over the
  // growing tree.
  for (std::size_t i = 0; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(inner));
    inner = std::move(outer);
  }
  return inner;
}

Invoke with_body(Invoke in, Json body) {
  in.body = std::move(body);
  return in;
}

// Copying or dumping a body recurses once per level, so a deep one must be turned away before any handler,
// whatever the command; the bound itself still passes.
TEST_F(InvokeTest, BodiesNestedDeeperThanTheBoundAreRefusedFirst) {
  const Json refused = too_deep_message();
  ASSERT_EQ(refused, "invalid args: JSON nested too deeply");
  const std::size_t max = util::kMaxJsonDepth;
  // An object adds one level around its member, so {"a": nested(max - 1)} sits exactly at the
  // bound and {"a": nested(max)} is one past it.
  struct Case {
    Invoke in;
    bool ok;
  } cases[] = {
      {with_body(call("echo"), nested(max)), true},
      {with_body(call("echo"), nested(max + 1)), false},
      {with_body(call("echo"), Json{{"a", nested(max - 1)}}), true},
      {with_body(call("echo"), Json{{"a", nested(max)}}), false},
      {with_body(call("nobody-has-this"), nested(max + 1)), false},  // not "not found": nothing looked further
      {with_body(call("echo", "main", /*local=*/false), nested(max + 1)), false},
      {with_body(call("plugin:app|version"), nested(max + 1)), false},
      {with_body(call("plugin:event|emit"), Json{{"event", "deep"}, {"payload", nested(max)}}), false},
  };
  for (auto& c : cases) {
    const std::string name = c.in.name;
    // The expected echo is copied before c.in is moved, and only for cases meant to pass; refused
    // cases expect the too-deep message.
    const Json body = c.ok ? *c.in.json() : Json();
    Reply r = get(h.backend->invoke(std::move(c.in)));
    EXPECT_EQ(r.ok, c.ok) << name;
    EXPECT_EQ(r.value, c.ok ? body : refused) << name;
  }
  // Syncing before reading events shows that the deep emit case reached no page, so the check came
  // before the event facility ran.
  h.sync();
  EXPECT_TRUE(h.backend->events("main").empty());
}

TEST_F(InvokeTest, JsonTextBodies) {
  // kMaxJsonDepth + 1 opening brackets then as many closing ones: one level past the bound.
  const std::string deep_text = std::string(util::kMaxJsonDepth + 1, '[') + std::string(util::kMaxJsonDepth + 1, ']');
  struct Case {
    std::string text;
    std::optional<Json> body;  // nothing: refused
  } cases[] = {
      {R"({"a":[1,{"b":null}]})", Json::parse(R"({"a":[1,{"b":null}]})")},
      {"", Json::object()},
      {"  ", Json::object()},
      {"{\"a\":", Json::object()},  // not JSON: no arguments
      {std::string(util::kMaxJsonDepth, '[') + std::string(util::kMaxJsonDepth, ']'),
       nested(util::kMaxJsonDepth - 1, Json::array())},
      {deep_text, std::nullopt},
      {"[" + deep_text, std::nullopt},  // never parsed, so never found malformed either
      {"\"" + std::string(1000, '[') + "\"", Json(std::string(1000, '['))},  // brackets inside a string are text
  };
  // set_json_text hands over raw text. Empty, blank or malformed text becomes an empty object, and
  // only text past the depth bound is refused.
  for (const auto& c : cases) {
    Invoke in = call("echo");
    in.set_json_text(c.text);
    Reply r = get(h.backend->invoke(std::move(in)));
    EXPECT_EQ(r.ok, c.body.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(r.value, c.body ? *c.body : Json(too_deep_message())) << c.text.substr(0, 40);
  }
}

// Both emit and emit_to refuse a payload one level too deep, with an error naming the event, while
// exactly kMaxJsonDepth passes.
TEST_F(InvokeTest, EmitRefusesAPayloadNestedTooDeeply) {
  auto deep = h.app->emit("deep", nested(util::kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "event payload of deep: JSON nested too deeply");
  EXPECT_FALSE(h.app->emit_to("main", "deep", nested(util::kMaxJsonDepth + 1)));
  EXPECT_TRUE(h.app->emit("fine", nested(util::kMaxJsonDepth)));
  // The sync lets the queued "fine" event reach the backend before it is read; the refused ones
  // never queued.
  h.sync();
  auto seen = h.backend->events("main");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "fine");
}

}  // namespace
