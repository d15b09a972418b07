// The system proxy backends' tool runs, argument by argument, against a scripted process runner.
#include "platform/system_proxy.hpp"
#include "support/platform/fake_process_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/manual_time.hpp"

namespace platform {
namespace {

using testsupport::FakeProcessRunner;

using testing::Contains;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Argv = std::vector<std::string>;

// The per-user Internet Settings registry key; every reg command the Windows switch runs passes it
// as a single argument.
const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Turns each recorded call into one argv, program first, so a whole run compares with ElementsAre
// in call order. It also checks every call on the way: each must carry a timeout and a capture
// limit no larger than kProxyToolCaptureLimit, so every test that uses it checks those too.
std::vector<Argv> argvs(const FakeProcessRunner& runner) {
  std::vector<Argv> out;
  for (const auto& c : runner.calls()) {
    Argv a{c.program};
    a.insert(a.end(), c.args.begin(), c.args.end());
    out.push_back(a);
    EXPECT_TRUE(c.timeout.has_value()) << c.program;  // no tool may hold the main thread for good
    EXPECT_LE(c.capture_limit, kProxyToolCaptureLimit);
  }
  return out;
}

// How the switch reads ProxyServer back; kRegOff writes ProxyEnable 0 and is the only write
// switch_off makes here.
const Argv kRegQuery = {"reg", "query", kKey, "/v", "ProxyServer"};
const Argv kRegOff = {"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"};

// The outcome of a tool the runner ended at its limit: timed_out is set together with a
// termination signal.
ProcessResult timed_out() {
  ProcessResult hung;
  hung.timed_out = true;
  hung.term_signal = 9;
  return hung;
}

TEST(RegProxySwitch, RunsTheRegistryCommandsInOrder) {
  auto runner = std::make_shared<FakeProcessRunner>();
  RegProxySwitch reg(runner, {.reg = "reg", .ipconfig = "ipconfig"});
  ASSERT_TRUE(reg.switch_on("127.0.0.1", 8899));
  EXPECT_TRUE(reg.reset("127.0.0.1", 8899).empty());
  runner->push_result(FakeProcessRunner::exited(0, "    ProxyServer    REG_SZ    127.0.0.1:8899\r\n"));
  ASSERT_TRUE(reg.switch_off("127.0.0.1", 8899));
  runner->push_result(FakeProcessRunner::exited(0, "    ProxyServer    REG_SZ    10.0.0.5:3128\r\n"));
  ASSERT_TRUE(reg.switch_off("127.0.0.1", 8899));  // the user's own: left on
  EXPECT_THAT(argvs(*runner),
              ElementsAre(Argv{"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"},
                          Argv{"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:8899", "/f"},
                          Argv{"reg", "add", kKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d",
                               "localhost;127.0.0.1;<-loopback>;<local>", "/f"},
                          Argv{"ipconfig", "/flushdns"}, kRegOff,
                          Argv{"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "", "/f"},
                          Argv{"reg", "delete", kKey, "/v", "ProxyOverride", "/f"}, Argv{"ipconfig", "/flushdns"},
                          kRegQuery, kRegOff, kRegQuery));
}

// The first write succeeds and the second, ProxyServer, exits 1. The error names that step, the
// exit code and stderr without its trailing CR LF. The two calls show that ProxyOverride and the
// DNS flush never started.
TEST(RegProxySwitch, AFailedWriteStopsTheSwitchAndNamesTheStep) {
  auto runner = std::make_shared<FakeProcessRunner>();
  runner->push_result(FakeProcessRunner::exited(0));
  runner->push_result(FakeProcessRunner::exited(1, "", "ERROR: Access is denied.\r\n"));
  RegProxySwitch reg(runner);
  auto r = reg.switch_on("127.0.0.1", 8899);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reg add ProxyServer: exited with code 1 (ERROR: Access is denied.)");
  EXPECT_EQ(runner->calls().size(), 2u);

  // The reset runs every step; a missing ProxyOverride is no failure, a tool that is absent is.
  runner->clear_calls();
  // Queued in call order: ProxyEnable cannot start, ProxyServer succeeds, the ProxyOverride delete
  // exits 1 as for a missing value, and ipconfig cannot start. Only the first of these lands in
  // the returned list.
  runner->push_start_error("failed to start reg: No such file or directory");
  runner->push_result(FakeProcessRunner::exited(0));
  runner->push_result(FakeProcessRunner::exited(1));
  runner->push_start_error("failed to start ipconfig: No such file or directory");
  EXPECT_THAT(reg.reset("127.0.0.1", 8899),
              ElementsAre("reg add ProxyEnable: failed to start reg: No such file or directory"));
  // Four calls: a failed step does not stop the reset.
  EXPECT_EQ(runner->calls().size(), 4u);
}

// A tool that hangs is waited for once: its operation starts nothing more, and later tools get the short limit
// until a write goes through again.
TEST(RegProxySwitch, AHungToolIsWaitedForOnce) {
  // The first write hangs. reset reports it as timed out and lists the two later registry steps as
  // not run, each message saying how long reg had run. The DNS flush neither runs nor appears in
  // the list.
  auto runner = std::make_shared<FakeProcessRunner>();
  RegProxySwitch reg(runner);
  runner->push_result(timed_out());
  EXPECT_THAT(
      reg.reset("127.0.0.1", 8899),
      ElementsAre("reg add ProxyEnable: timed out", "reg add ProxyServer: not run: reg had not ended after 10000 ms",
                  "reg delete ProxyOverride: not run: reg had not ended after 10000 ms"));
  // Only the hung call was started, and it had the normal limit.
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(runner->calls()[0].timeout, kProxyToolTimeout);
  // The hang is kept on the switch, so it carries into later operations.
  EXPECT_TRUE(reg.stuck());

  runner->clear_calls();
  // While stuck, the next operation's tool gets the short kStuckToolTimeout. It hangs again, and
  // switch_on fails after that single call.
  runner->push_result(timed_out());
  EXPECT_FALSE(reg.switch_on("127.0.0.1", 8899));
  ASSERT_EQ(runner->calls().size(), 1u);
  EXPECT_EQ(runner->calls()[0].timeout, kStuckToolTimeout);

  runner->clear_calls();
  // With nothing queued the writes succeed. The first success clears stuck(), so the last call of
  // the same switch_on is back on kProxyToolTimeout.
  ASSERT_TRUE(reg.switch_on("127.0.0.1", 8899));  // it answers again
  EXPECT_FALSE(reg.stuck());
  EXPECT_EQ(runner->calls().back().timeout, kProxyToolTimeout);
}

// server() parses the captured output of one query: the data after the ProxyServer name and REG_SZ
// type on the same line. In these cases an empty or absent data field gives an empty string and
// the name matches regardless of case. A trailing space is kept. A ProxyOverride line or an error
// text gives an empty string, not a failure.
TEST(RegProxySwitch, ServerIsTheParsedQueryValue) {
  struct Case {
    std::string out;
    std::string server;
  } cases[] = {
      {"\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
       "    ProxyServer    REG_SZ    127.0.0.1:8899\r\n\r\n",
       "127.0.0.1:8899"},
      {"    ProxyServer    REG_SZ    \r\n", ""},
      {"    ProxyServer    REG_SZ\r\n", ""},
      {"    proxyserver    REG_SZ    http=10.0.0.5:3128;https=10.0.0.5:3128\r\n",
       "http=10.0.0.5:3128;https=10.0.0.5:3128"},
      // Our value named somewhere else on the line or in another value is not ours.
      {"    ProxyOverride    REG_SZ    127.0.0.1:8899\r\n", ""},
      {"    ProxyServer    REG_SZ    127.0.0.1:8899 \r\n", "127.0.0.1:8899 "},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", ""},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeProcessRunner>();
    runner->push_result(FakeProcessRunner::exited(0, c.out));
    RegProxySwitch reg(runner);
    auto server = reg.server();
    ASSERT_TRUE(server) << c.out;
    EXPECT_EQ(*server, c.server) << c.out;
    auto calls = runner->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_THAT(calls[0].args, ElementsAre("query", kKey, "/v", "ProxyServer"));
    // The output must be captured, since it is parsed.
    EXPECT_EQ(calls[0].out, OutputMode::Capture);
  }
  // Only a tool that cannot start makes server() fail.
  auto runner = std::make_shared<FakeProcessRunner>();
  runner->push_start_error("failed to start reg: No such file or directory");
  EXPECT_FALSE(RegProxySwitch(runner).server());
}

// gsettings over a table of the keys the switch uses, printed as gsettings prints them. Without its settings
// service it does what gsettings on dconf does: warns, stores nothing and exits 0. A stuck service lets a write
// hang until its limit (the clock moves by it).
class FakeGsettings {
 public:
  // Every call the switch makes is answered by answer(), which reads and changes the table below.
  FakeGsettings() {
    runner->set_rule([this](const ProcessSpec& spec) { return answer(spec); });
  }
  std::shared_ptr<FakeProcessRunner> runner = std::make_shared<FakeProcessRunner>();
  // Manual time handed to the switch through settings(). A stuck write moves it on by the call's
  // limit, so tests measure elapsed time without waiting.
  testsupport::ManualTimeSource clock;
  std::map<std::string, std::string> values = defaults();
  // When false, writes exit 0 with a dconf warning on stderr and change nothing.
  bool reachable = true;
  // When true, each set or reset times out after moving the clock on by its limit.
  bool stuck = false;
  // Gives the switch a pointer to this fake's clock, so the fake must outlive any switch built
  // from these settings.
  GnomeProxySettings settings() { return {.gsettings = "gsettings", .resolvectl = "resolvectl", .clock = &clock}; }
  void set_ours(const std::string& mode) {
    values["org.gnome.system.proxy mode"] = mode;
    for (const char* s : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      values[std::string(s) + " host"] = "'127.0.0.1'";
      values[std::string(s) + " port"] = "8899";
    }
  }
  // The writes asked for, as "set <schema> <key> <value>" / "reset <schema> <key>".
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    // Reads such as list-recursively, and calls with no arguments, are not counted as writes.
    for (const auto& c : runner->calls())
      if (!c.args.empty() && (c.args[0] == "set" || c.args[0] == "reset")) {
        std::string w = c.args[0];
        for (std::size_t i = 1; i < c.args.size(); ++i) w += " " + c.args[i];
        out.push_back(w);
      }
    return out;
  }

 private:
  // The starting table, and the value a reset restores. It holds a proxy password so tests can
  // check that it stays untouched.
  static std::map<std::string, std::string> defaults() {
    return {{"org.gnome.system.proxy autoconfig-url", "''"},
            {"org.gnome.system.proxy ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
            {"org.gnome.system.proxy mode", "'none'"},
            {"org.gnome.system.proxy.http authentication-password", "'secret'"},
            {"org.gnome.system.proxy.http host", "''"},
            {"org.gnome.system.proxy.http port", "8080"},
            {"org.gnome.system.proxy.https host", "''"},
            {"org.gnome.system.proxy.https port", "0"}};
  }
  FakeProcessRunner::Outcome answer(const ProcessSpec& spec) {
    const auto& a = spec.args;
    // Other programs, such as resolvectl, and subcommands not handled below succeed with no
    // output.
    if (spec.program != "gsettings" || a.empty()) return FakeProcessRunner::exited(0);
    if (a[0] == "list-recursively") {
      std::string out;
      // One "schema key value" line per entry in std::map key order, printed only when the caller
      // captures output.
      for (const auto& [k, v] : values) out += k + " " + v + "\n";
      return FakeProcessRunner::exited(0, spec.out == OutputMode::Capture ? out : "");
    }
    if (a[0] != "set" && a[0] != "reset") return FakeProcessRunner::exited(0);
    if (stuck) {
      // A hung tool runs until its limit; with no limit given, the clock moves on an hour.
      clock.advance(spec.timeout.value_or(std::chrono::hours(1)));
      return timed_out();
    }
    if (!reachable)
      return FakeProcessRunner::exited(
          0, "", "(process:1): dconf-WARNING **: failed to commit changes to dconf: Could not connect\n");
    // a[1] is the schema, a[2] the key and, for set, a[3] the value.
    const std::string key = a[1] + " " + a[2];
    // A key missing from defaults() resets to an empty string.
    if (a[0] == "reset") values[key] = defaults()[key];
    else values[key] = a[3];
    return FakeProcessRunner::exited(0);
  }
};

const std::string kMode = "org.gnome.system.proxy mode";

// switch_on writes both servers and the exceptions and reads the schema back. Then it writes mode
// 'manual' and reads back again before flushing DNS, so the mode is written only after the servers
// were read back. switch_off reads first, writes only mode 'none' because the mode is ours, and
// reads back; hosts and ports stay.
TEST(GnomeProxySwitch, WritesTheProxySchemaWithTheModeLastAndReadsEachBack) {
  FakeGsettings fake;
  auto runner = fake.runner;
  GnomeProxySwitch gnome(runner, fake.settings());
  ASSERT_TRUE(gnome.switch_on("127.0.0.1", 8899));
  const std::string http = "org.gnome.system.proxy.http", https = "org.gnome.system.proxy.https",
                    base = "org.gnome.system.proxy";
  const Argv list = {"gsettings", "list-recursively", base};
  EXPECT_THAT(
      argvs(*runner),
      ElementsAre(Argv{"gsettings", "set", http, "host", "'127.0.0.1'"}, Argv{"gsettings", "set", http, "port", "8899"},
                  Argv{"gsettings", "set", https, "host", "'127.0.0.1'"},
                  Argv{"gsettings", "set", https, "port", "8899"},
                  Argv{"gsettings", "set", base, "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"}, list,
                  Argv{"gsettings", "set", base, "mode", "'manual'"}, list, Argv{"resolvectl", "flush-caches"}));
  runner->clear_calls();
  ASSERT_TRUE(gnome.switch_off("127.0.0.1", 8899));
  EXPECT_THAT(argvs(*runner), ElementsAre(list, Argv{"gsettings", "set", base, "mode", "'none'"}, list));
}

// gsettings that cannot reach the settings service exits 0: only the stored value tells.
TEST(GnomeProxySwitch, AWriteThatDidNotTakeIsTheErrorAndTheModeIsNotWritten) {
  // Every write exits 0 yet stores nothing, so only the read-back can show the failure.
  FakeGsettings fake;
  fake.reachable = false;
  GnomeProxySwitch gnome(fake.runner, fake.settings());
  auto on = gnome.switch_on("127.0.0.1", 8899);
  ASSERT_FALSE(on);
  // The first key in write order is named, with the value it still reads.
  EXPECT_EQ(on.error(), "gsettings set org.gnome.system.proxy.http host: the value was not stored (it reads '')");
  // The mode, which turns the proxy on, is not written once a write did not take.
  for (const auto& w : fake.writes()) EXPECT_THAT(w, Not(HasSubstr("mode"))) << w;

  // Makes the table look switched on, so switch_off tries mode 'none' and the read-back still
  // shows 'manual'.
  fake.set_ours("'manual'");
  auto off = gnome.switch_off("127.0.0.1", 8899);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "gsettings set org.gnome.system.proxy mode: the value was not stored (it reads 'manual')");
  // reset reports the same read-back failure among its errors.
  EXPECT_THAT(gnome.reset("127.0.0.1", 8899),
              Contains("gsettings set org.gnome.system.proxy mode: the value was not stored (it reads 'manual')"));
}

// Ours is 'manual' with our server: the user's mode (Automatic with its URL), server and exceptions stay.
TEST(GnomeProxySwitch, ResetAndExitChangeOnlyWhatIsOurs) {
  // One starting state and the writes expected from reset and from switch_off, each as
  // fake.writes() formats them.
  struct Case {
    const char* what;
    std::map<std::string, std::string> before;
    std::vector<std::string> reset_writes;
    std::vector<std::string> exit_writes;
  };
  const std::string ours_http = "org.gnome.system.proxy.http host '127.0.0.1'";
  // With mode 'manual' over our server, reset clears both servers to an empty host and port 0,
  // writes mode 'none' and resets ignore-hosts, while switch_off writes only the mode. Mode 'auto'
  // is the user's, so neither call writes it and switch_off writes nothing. A foreign host means
  // nothing is written. Exceptions that differ from ours are not reset.
  const Case cases[] = {
      {"blocking on",
       {{kMode, "'manual'"}},
       {"set org.gnome.system.proxy mode 'none'", "set org.gnome.system.proxy.http host ''",
        "set org.gnome.system.proxy.http port 0", "set org.gnome.system.proxy.https host ''",
        "set org.gnome.system.proxy.https port 0", "reset org.gnome.system.proxy ignore-hosts"},
       {"set org.gnome.system.proxy mode 'none'"}},
      {"Automatic picked after a block",
       {{kMode, "'auto'"}, {"org.gnome.system.proxy autoconfig-url", "'http://wpad.test/p.pac'"}},
       {"set org.gnome.system.proxy.http host ''", "set org.gnome.system.proxy.http port 0",
        "set org.gnome.system.proxy.https host ''", "set org.gnome.system.proxy.https port 0",
        "reset org.gnome.system.proxy ignore-hosts"},
       {}},
      {"the user's own proxy",
       {{kMode, "'manual'"},
        {"org.gnome.system.proxy.http host", "'proxy.corp.test'"},
        {"org.gnome.system.proxy.https host", "'proxy.corp.test'"}},
       {},
       {}},
      {"the user's own exceptions",
       {{kMode, "'manual'"}, {"org.gnome.system.proxy ignore-hosts", "['*.corp.test']"}},
       {"set org.gnome.system.proxy mode 'none'", "set org.gnome.system.proxy.http host ''",
        "set org.gnome.system.proxy.http port 0", "set org.gnome.system.proxy.https host ''",
        "set org.gnome.system.proxy.https port 0"},
       {"set org.gnome.system.proxy mode 'none'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs twice on a fresh fake, once through reset and once through switch_off.
    for (bool at_exit : {false, true}) {
      FakeGsettings fake;
      // Starts from our server with mode 'none', then lets the case override keys.
      fake.set_ours("'none'");
      for (const auto& [k, v] : c.before) fake.values[k] = v;
      const auto before = fake.values;
      GnomeProxySwitch gnome(fake.runner, fake.settings());
      if (at_exit) {
        EXPECT_TRUE(gnome.switch_off("127.0.0.1", 8899));
        EXPECT_EQ(fake.writes(), c.exit_writes);
      } else {
        EXPECT_TRUE(gnome.reset("127.0.0.1", 8899).empty());
        EXPECT_EQ(fake.writes(), c.reset_writes);
      }
      // Keys the switch may write are skipped. All others, such as autoconfig-url and the
      // password, must keep their starting value.
      for (const auto& [k, v] : before) {
        const bool switched = k.find(" host") != std::string::npos || k.find(" port") != std::string::npos ||
                              k == kMode || k == "org.gnome.system.proxy ignore-hosts";
        if (!switched) {
          EXPECT_EQ(fake.values[k], v) << k;
        }
      }
    }
  }
}

// A stuck settings service is waited for once: its operation writes nothing more, later tools get the short
// limit, and the exit step's tools together never get more than its budget.
TEST(GnomeProxySwitch, AStuckServiceIsWaitedForOnce) {
  // The first write, http host, hangs and is the only write made. It had the normal limit, and the
  // switch is left stuck.
  FakeGsettings fake;
  fake.stuck = true;
  GnomeProxySwitch gnome(fake.runner, fake.settings());
  auto on = gnome.switch_on("127.0.0.1", 8899);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error(), "gsettings set org.gnome.system.proxy.http host: timed out");
  EXPECT_EQ(fake.writes().size(), 1u);
  EXPECT_EQ(fake.runner->calls().back().timeout, kProxyToolTimeout);
  EXPECT_TRUE(gnome.stuck());

  // Makes the table ours with 'manual' so reset has something to undo.
  fake.set_ours("'manual'");
  fake.runner->clear_calls();
  // reset tries the mode first and writes nothing more after it hangs. On the manual clock it
  // spends no more than one short limit.
  const auto reset_start = fake.clock.steady_now();
  EXPECT_FALSE(gnome.reset("127.0.0.1", 8899).empty());
  EXPECT_EQ(fake.writes(), std::vector<std::string>{"set org.gnome.system.proxy mode 'none'"});
  EXPECT_LE(fake.clock.steady_now() - reset_start, kStuckToolTimeout);

  fake.runner->clear_calls();
  // switch_off, the exit step, stays within kExitStepBudget, and no call is given more than the
  // short limit.
  const auto exit_start = fake.clock.steady_now();
  EXPECT_FALSE(gnome.switch_off("127.0.0.1", 8899));
  EXPECT_LE(fake.clock.steady_now() - exit_start, kExitStepBudget);
  for (const auto& c : fake.runner->calls()) EXPECT_LE(c.timeout, kStuckToolTimeout);

  // Once writes go through, switch_off succeeds, stuck() clears and the mode reads 'none'. The
  // next switch_on runs every call on the normal limit.
  fake.stuck = false;  // the service answers again
  ASSERT_TRUE(gnome.switch_off("127.0.0.1", 8899));
  EXPECT_FALSE(gnome.stuck());
  EXPECT_EQ(fake.values[kMode], "'none'");
  fake.runner->clear_calls();
  ASSERT_TRUE(gnome.switch_on("127.0.0.1", 8899));
  for (const auto& c : fake.runner->calls()) EXPECT_EQ(c.timeout, kProxyToolTimeout);
}

// Without a stuck service a slow exit step still ends within its budget: each tool gets what is left of it.
TEST(GnomeProxySwitch, TheExitStepEndsWithinItsBudget) {
  FakeGsettings fake;
  fake.set_ours("'manual'");
  const auto takes = std::chrono::milliseconds(1'200);  // each tool; none past the normal limit
  // Each call takes 1200 ms or its limit, whichever is shorter, and times out when its limit is
  // shorter. A set stores its value and every call prints the table.
  fake.runner->set_rule([&fake, takes](const ProcessSpec& spec) {
    const auto limit = spec.timeout.value_or(std::chrono::hours(1));
    fake.clock.advance(std::min<std::chrono::milliseconds>(takes, limit));
    if (limit < takes) return FakeProcessRunner::Outcome(timed_out());
    if (spec.args[0] == "set") fake.values[spec.args[1] + " " + spec.args[2]] = spec.args[3];
    std::string out;
    for (const auto& [k, v] : fake.values) out += k + " " + v + "\n";
    return FakeProcessRunner::Outcome(FakeProcessRunner::exited(0, spec.out == OutputMode::Capture ? out : ""));
  });
  GnomeProxySwitch gnome(fake.runner, fake.settings());
  const auto start = fake.clock.steady_now();
  auto off = gnome.switch_off("127.0.0.1", 8899);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(),
            "cannot read back what was written: gsettings list-recursively org.gnome.system.proxy: timed out");
  const auto calls = fake.runner->calls();
  ASSERT_EQ(calls.size(), 3u);  // the read, the write, the read-back
  // Each tool gets what is left of the budget. The read uses 1200 ms, so the write gets the budget
  // minus 1200 and the read-back the budget minus 2400. The write succeeded and the read-back
  // timed out, so the budget is at least 2400 ms and under 3600 ms. The elapsed 1200 + 1200 +
  // (budget - 2400) is exactly the budget.
  EXPECT_EQ(calls[1].timeout, kExitStepBudget - takes);
  EXPECT_EQ(calls[2].timeout, kExitStepBudget - 2 * takes);
  EXPECT_EQ(fake.clock.steady_now() - start, kExitStepBudget);
}

// server() reads the http host and port from one listing. The quotes come off the host and a
// uint32 type prefix on the port is allowed. An empty host gives an empty string even with a port
// set.
TEST(GnomeProxySwitch, ServerIsTheHttpHostAndPort) {
  struct Case {
    std::string listing;
    std::string server;
  } cases[] = {
      {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host '127.0.0.1'\n"
       "org.gnome.system.proxy.http port 8899\n",
       "127.0.0.1:8899"},
      {"org.gnome.system.proxy mode 'none'\norg.gnome.system.proxy.http host ''\norg.gnome.system.proxy.http port "
       "8080\n",
       ""},
      {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.http host 'proxy.corp.test'\n"
       "org.gnome.system.proxy.http port uint32 3128\n",
       "proxy.corp.test:3128"},
      // The https server is not the one looked at.
      {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.https host '127.0.0.1'\n"
       "org.gnome.system.proxy.https port 8899\n",
       ""},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeProcessRunner>();
    runner->push_result(FakeProcessRunner::exited(0, c.listing));
    GnomeProxySwitch gnome(runner);
    auto server = gnome.server();
    ASSERT_TRUE(server) << c.listing;
    EXPECT_EQ(*server, c.server) << c.listing;
  }
  auto runner = std::make_shared<FakeProcessRunner>();
  // A listing without the schema fails even though gsettings exited 0.
  runner->push_result(FakeProcessRunner::exited(0, "No such schema “org.gnome.system.proxy”\n"));
  EXPECT_FALSE(GnomeProxySwitch(runner).server());
  // GVariant strings are single-quoted, with a backslash escaping both a quote and a backslash.
  EXPECT_EQ(parse_gvariant_string("'it\\'s'"), "it's");
  EXPECT_EQ(gvariant_string("a'b\\"), "'a\\'b\\\\'");
  // The listing keeps only what the switch uses: never the user's proxy password.
  EXPECT_FALSE(parse_gsettings_listing("org.gnome.system.proxy.http authentication-password 'secret'\n"
                                       "org.gnome.system.proxy mode 'none'\n")
                   .contains("org.gnome.system.proxy.http authentication-password"));
  // Values compare as GVariant: a type prefix and the choice of quote do not matter, the content
  // does.
  EXPECT_TRUE(same_gvariant("8899", "uint32 8899"));
  EXPECT_TRUE(same_gvariant("'a'", "\"a\""));
  EXPECT_FALSE(same_gvariant("''", "'127.0.0.1'"));
}

// When VORNA_SYSTEM_PROXY is set, its value picks the backend by name and nothing is probed; an
// unknown name falls back to none with a note. Otherwise gsettings is asked to list the proxy
// schema's keys. gnome is chosen only when that works and a session bus is found.
TEST(ChooseSystemProxy, FollowsTheSettingAndFallsBackToNone) {
  auto runner = std::make_shared<FakeProcessRunner>();
  // Builds a getenv-like lookup over a map that gives nullptr for a missing name. The map is
  // captured by value, so the returned pointers stay valid as long as the lookup lives.
  auto env = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(choose_system_proxy(runner, env({{"VORNA_SYSTEM_PROXY", "reg"}})).backend->name(), "reg");
  EXPECT_EQ(choose_system_proxy(runner, env({{"VORNA_SYSTEM_PROXY", "none"}})).backend->name(), "none");
  EXPECT_EQ(choose_system_proxy(runner, env({{"VORNA_SYSTEM_PROXY", "gnome"}})).backend->name(), "gnome");
  EXPECT_TRUE(runner->calls().empty());  // asked for by name: nothing is probed
  auto odd = choose_system_proxy(runner, env({{"VORNA_SYSTEM_PROXY", "windows"}}));
  EXPECT_EQ(odd.backend->name(), "none");
  EXPECT_FALSE(odd.note.empty());

  runner->push_result(FakeProcessRunner::exited(0, "mode\nignore-hosts\n"));
  EXPECT_EQ(
      choose_system_proxy(runner, env({{"VORNA_GSETTINGS_TOOL", "/opt/gs"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:x"}}))
          .backend->name(),
      "gnome");
  // VORNA_GSETTINGS_TOOL names the program run for the probe.
  EXPECT_EQ(runner->calls().back().program, "/opt/gs");
  EXPECT_THAT(runner->calls().back().args, ElementsAre("list-keys", "org.gnome.system.proxy"));
  // Listing the keys succeeds, but there is no DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR names
  // a folder that does not exist, so none is chosen with this note.
  runner->push_result(FakeProcessRunner::exited(0, "mode\n"));  // the schema, but no bus to write through
  auto no_bus = choose_system_proxy(runner, env({{"XDG_RUNTIME_DIR", "/nonexistent"}}));
  EXPECT_EQ(no_bus.backend->name(), "none");
  EXPECT_EQ(no_bus.note, "no session bus for the GNOME proxy settings");
  // A probe that exits 1 finds no schema, and none is chosen even with a bus address.
  runner->push_result(FakeProcessRunner::exited(1, "", "No such schema\n"));
  EXPECT_EQ(choose_system_proxy(runner, env({{"DBUS_SESSION_BUS_ADDRESS", "unix:x"}})).backend->name(), "none");
}

}  // namespace
}  // namespace platform
