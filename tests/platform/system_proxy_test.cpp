// The system proxy backends' tool runs, argument by argument, against a scripted process runner.
#include "platform/system_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace platform {
namespace {

using testing::ElementsAre;
using Argv = std::vector<std::string>;

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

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

TEST(RegProxySwitch, RunsTheRegistryCommandsInOrder) {
  auto runner = std::make_shared<FakeProcessRunner>();
  RegProxySwitch reg(runner, {.reg = "reg", .ipconfig = "ipconfig"});
  ASSERT_TRUE(reg.switch_on("127.0.0.1", 8899));
  EXPECT_TRUE(reg.reset().empty());
  ASSERT_TRUE(reg.switch_off());
  EXPECT_THAT(argvs(*runner),
              ElementsAre(Argv{"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"},
                          Argv{"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:8899", "/f"},
                          Argv{"reg", "add", kKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d",
                               "localhost;127.0.0.1;<-loopback>;<local>", "/f"},
                          Argv{"ipconfig", "/flushdns"},
                          Argv{"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"},
                          Argv{"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "", "/f"},
                          Argv{"reg", "delete", kKey, "/v", "ProxyOverride", "/f"}, Argv{"ipconfig", "/flushdns"},
                          Argv{"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"}));
}

TEST(RegProxySwitch, AFailedWriteStopsTheSwitchAndNamesTheStep) {
  auto runner = std::make_shared<FakeProcessRunner>();
  runner->push_result(FakeProcessRunner::exited(0));
  runner->push_result(FakeProcessRunner::exited(1, "", "ERROR: Access is denied.\r\n"));
  RegProxySwitch reg(runner);
  auto r = reg.switch_on("127.0.0.1", 8899);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reg add ProxyServer: exited with code 1 (ERROR: Access is denied.)");
  EXPECT_EQ(runner->calls().size(), 2u);

  // The reset runs every step; a missing ProxyOverride is no failure, a tool that hangs or is absent is.
  runner->clear_calls();
  ProcessResult hung;
  hung.timed_out = true;
  hung.term_signal = 9;
  runner->push_result(hung);
  runner->push_start_error("failed to start reg: No such file or directory");
  runner->push_result(FakeProcessRunner::exited(1));
  runner->push_start_error("failed to start ipconfig: No such file or directory");
  EXPECT_THAT(reg.reset(), ElementsAre("reg add ProxyEnable: timed out",
                                       "reg add ProxyServer: failed to start reg: No such file or directory"));
  EXPECT_EQ(runner->calls().size(), 4u);
}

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
      {"    proxyserver    REG_SZ    http=10.0.0.5:3128;https=10.0.0.5:3128\r\n", "http=10.0.0.5:3128;https=10.0.0.5:3128"},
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
    EXPECT_EQ(calls[0].out, OutputMode::Capture);
  }
  auto runner = std::make_shared<FakeProcessRunner>();
  runner->push_start_error("failed to start reg: No such file or directory");
  EXPECT_FALSE(RegProxySwitch(runner).server());
}

TEST(GnomeProxySwitch, WritesTheProxySchemaWithTheModeLast) {
  auto runner = std::make_shared<FakeProcessRunner>();
  GnomeProxySwitch gnome(runner, {.gsettings = "gsettings", .resolvectl = "resolvectl"});
  ASSERT_TRUE(gnome.switch_on("127.0.0.1", 8899));
  EXPECT_TRUE(gnome.reset().empty());
  ASSERT_TRUE(gnome.switch_off());
  const std::string http = "org.gnome.system.proxy.http", https = "org.gnome.system.proxy.https",
                    base = "org.gnome.system.proxy";
  EXPECT_THAT(argvs(*runner),
              ElementsAre(Argv{"gsettings", "set", http, "host", "'127.0.0.1'"}, Argv{"gsettings", "set", http, "port", "8899"},
                          Argv{"gsettings", "set", https, "host", "'127.0.0.1'"}, Argv{"gsettings", "set", https, "port", "8899"},
                          Argv{"gsettings", "set", base, "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
                          Argv{"gsettings", "set", base, "mode", "'manual'"}, Argv{"resolvectl", "flush-caches"},
                          Argv{"gsettings", "set", base, "mode", "'none'"}, Argv{"gsettings", "set", http, "host", "''"},
                          Argv{"gsettings", "set", http, "port", "0"}, Argv{"gsettings", "set", https, "host", "''"},
                          Argv{"gsettings", "set", https, "port", "0"}, Argv{"gsettings", "reset", base, "ignore-hosts"},
                          Argv{"resolvectl", "flush-caches"}, Argv{"gsettings", "set", base, "mode", "'none'"}));
}

TEST(GnomeProxySwitch, ServerReadsHostAndPort) {
  struct Case {
    std::vector<std::string> outs;
    std::string server;
  } cases[] = {
      {{"'127.0.0.1'\n", "8899\n"}, "127.0.0.1:8899"},
      {{"''\n"}, ""},
      {{"'proxy.corp.test'\n", "uint32 3128\n"}, "proxy.corp.test:3128"},
  };
  for (const auto& c : cases) {
    auto runner = std::make_shared<FakeProcessRunner>();
    for (const auto& o : c.outs) runner->push_result(FakeProcessRunner::exited(0, o));
    GnomeProxySwitch gnome(runner);
    auto server = gnome.server();
    ASSERT_TRUE(server) << c.server;
    EXPECT_EQ(*server, c.server);
  }
  auto runner = std::make_shared<FakeProcessRunner>();
  runner->push_result(FakeProcessRunner::exited(0, "@ms nothing\n"));
  EXPECT_FALSE(GnomeProxySwitch(runner).server());
  EXPECT_EQ(parse_gvariant_string("'it\\'s'"), "it's");
  EXPECT_EQ(gvariant_string("a'b\\"), "'a\\'b\\\\'");
}

TEST(ChooseSystemProxy, FollowsTheSettingAndFallsBackToNone) {
  auto runner = std::make_shared<FakeProcessRunner>();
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
  EXPECT_EQ(choose_system_proxy(runner, env({{"VORNA_GSETTINGS_TOOL", "/opt/gs"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:x"}}))
                .backend->name(),
            "gnome");
  EXPECT_EQ(runner->calls().back().program, "/opt/gs");
  EXPECT_THAT(runner->calls().back().args, ElementsAre("list-keys", "org.gnome.system.proxy"));
  runner->push_result(FakeProcessRunner::exited(0, "mode\n"));  // the schema, but no bus to write through
  auto no_bus = choose_system_proxy(runner, env({{"XDG_RUNTIME_DIR", "/nonexistent"}}));
  EXPECT_EQ(no_bus.backend->name(), "none");
  EXPECT_EQ(no_bus.note, "no session bus for the GNOME proxy settings");
  runner->push_result(FakeProcessRunner::exited(1, "", "No such schema\n"));
  EXPECT_EQ(choose_system_proxy(runner, env({{"DBUS_SESSION_BUS_ADDRESS", "unix:x"}})).backend->name(), "none");
}

}  // namespace
}  // namespace platform
