// The site blocker in the running program: the system proxy tools it runs at start-up, for the commands
// and at the exit request (a fake reg and ipconfig that log their arguments), and curl through the real
// proxy with the destinations in network namespaces of the test's own. Tests whose name holds Port8899
// bind the proxy's fixed port (a CTest resource lock keeps them apart; they skip when another program holds it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process_runner.hpp"
#include "proxy/blocker.hpp"
#include "proxy/proxy_support.hpp"
#include "proxy/server.hpp"
#include "support/child_process.hpp"
#include "support/fixed_ports.hpp"
#include "support/hostile_load.hpp"
#include "support/netns.hpp"
#include "support/quiet_discovery.hpp"
#include "support/raw_http.hpp"
#include "support/single_instance_name.hpp"
#include "support/temp_dir.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using Argv = std::vector<std::string>;

const std::string kKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const Argv kQuery = {"reg", "query", kKey, "/v", "ProxyServer"};
const Argv kOff = {"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f"};
const std::vector<Argv> kBlock = {
    {"reg", "add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"},
    {"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "127.0.0.1:8899", "/f"},
    {"reg", "add", kKey, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "localhost;127.0.0.1;<-loopback>;<local>", "/f"},
    {"ipconfig", "/flushdns"}};
const std::vector<Argv> kUnblock = {kOff,
                                    {"reg", "add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "", "/f"},
                                    {"reg", "delete", kKey, "/v", "ProxyOverride", "/f"},
                                    {"ipconfig", "/flushdns"}};

std::vector<Argv> concat(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class SiteBlockerProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::test_name_holds("Port8899")) {
      SKIP_WHEN_PORTS_TAKEN(testsupport::taken_port({app_lib::proxy::kProxyPort}));
    }
    signal(SIGPIPE, SIG_IGN);
    for (const char* tool : {"reg", "ipconfig"})
      std::filesystem::create_symlink(VORNA_TOOLS_DIR "/fake_tool", tools_ / tool);
  }
  std::vector<std::string> env(const std::string& query_output, const std::string& backend = "reg") {
    std::vector<std::string> extra{"XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                   "HOME=" + home_.path().string(),
                                   "VORNA_HEADLESS_CONTROL=stdio",
                                   "VORNA_SYSTEM_PROXY=" + backend,
                                   "VORNA_REG_TOOL=" + (tools_ / "reg").string(),
                                   "VORNA_IPCONFIG_TOOL=" + (tools_ / "ipconfig").string(),
                                   "FAKE_TOOL_LOG=" + log_.string(),
                                   "FAKE_TOOL_STDOUT=" + query_output,
                                   instance_};
    for (auto& quiet : testsupport::quiet_discovery_environment()) extra.push_back(quiet);
    return testsupport::environment_without({"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME", "DISPLAY",
                                             "DBUS_SESSION_BUS_ADDRESS", "VORNA_SINGLE_INSTANCE_NAME"},
                                            extra);
  }
  // The logged calls, the program's path reduced to its name.
  std::vector<Argv> calls() const {
    std::vector<Argv> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      auto argv = nlohmann::json::parse(line)["argv"].get<Argv>();
      argv[0] = std::filesystem::path(argv[0]).filename().string();
      out.push_back(argv);
    }
    return out;
  }
  static void invoke(testsupport::ChildProcess& p, const std::string& command, const std::string& args = "{}") {
    ASSERT_TRUE(p.send_line("invoke main " + command + " " + args));
    ASSERT_TRUE(p.wait_for("headless reply " + command + " ok")) << p.output();
  }
  static void quit(testsupport::ChildProcess& p) {
    ASSERT_TRUE(p.send_line("menu main quit"));
    EXPECT_EQ(p.wait_exit(), 0) << p.output();
  }

  std::string instance_ = testsupport::single_instance_setting();
  testsupport::TempDir runtime_, home_, tools_dir_;
  std::filesystem::path tools_ = tools_dir_.path();
  std::filesystem::path log_ = tools_dir_ / "calls.log";
};

TEST_F(SiteBlockerProgramTest, Port8899AnotherProxyIsNeitherCleanedNorSwitchedOffAtExit) {
  testsupport::ChildProcess p({VORNA_PROGRAM}, env("    ProxyServer    REG_SZ    10.0.0.5:3128\r\n"));
  invoke(p, "get_idle_time");
  EXPECT_THAT(calls(), ElementsAre(kQuery));  // the start-up check, nothing else
  invoke(p, "block_hosts", R"({"hosts":["blocked.test"]})");
  invoke(p, "unblock_hosts");
  quit(p);
  EXPECT_EQ(calls(), concat({{kQuery}, kBlock, kUnblock, {kQuery}}));
  EXPECT_THAT(p.output(), HasSubstr("[Blocker] block_hosts called with 1 hosts\n"));
  EXPECT_THAT(p.output(), Not(HasSubstr("Detected stale")));
}

TEST_F(SiteBlockerProgramTest, Port8899OurLeftoverIsCleanedAtStartAndSwitchedOffAtExit) {
  testsupport::ChildProcess p({VORNA_PROGRAM},
                              env("\r\nHKEY_CURRENT_USER\\...\r\n    ProxyServer    REG_SZ    127.0.0.1:8899\r\n"));
  invoke(p, "get_idle_time");
  EXPECT_THAT(p.output(), HasSubstr("[Blocker] Detected stale Vorna proxy settings on startup. Cleaning up...\n"));
  invoke(p, "block_hosts", R"({"hosts":["blocked.test", "*.bad"]})");
  quit(p);
  // The exit writes ProxyEnable 0 only; server and exceptions stay for the next start's check.
  EXPECT_EQ(calls(), concat({{kQuery}, kUnblock, kBlock, {kQuery, kOff}}));
}

const std::string kOurServer = "    ProxyServer    REG_SZ    127.0.0.1:8899\r\n";

// Closing the launching terminal while blocking is on: the exit step runs, the desktop's proxy is off.
TEST_F(SiteBlockerProgramTest, Port8899HangUpIsAnExitRequest) {
  testsupport::ChildProcess p({VORNA_PROGRAM}, env(kOurServer));
  invoke(p, "block_hosts", R"({"hosts":["blocked.test"]})");
  ASSERT_EQ(kill(p.pid(), SIGHUP), 0);
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  EXPECT_EQ(calls(), concat({{kQuery}, kUnblock, kBlock, {kQuery, kOff}}));
}

// Every other signal that would end the process by default ends it through the exit step too.
TEST_F(SiteBlockerProgramTest, EveryEndingSignalIsAnExitRequest) {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGRTMIN + 3}) {
    std::filesystem::remove(log_);
    testsupport::ChildProcess p({VORNA_PROGRAM}, env(kOurServer));
    invoke(p, "get_idle_time");  // the loop runs: the signals are being watched
    ASSERT_EQ(kill(p.pid(), sig), 0);
    EXPECT_EQ(p.wait_exit(), 0) << strsignal(sig) << "\n" << p.output();
    EXPECT_EQ(calls(), concat({{kQuery}, kUnblock, {kQuery, kOff}})) << strsignal(sig);
  }
}

// A start with another runtime folder, or none, is a second start: it hands over and runs no clean-up, so
// the running copy goes on blocking.
TEST_F(SiteBlockerProgramTest, Port8899SecondStartWithAnotherRuntimeFolderLeavesTheBlockingOn) {
  testsupport::ChildProcess p({VORNA_PROGRAM}, env(""));
  invoke(p, "block_hosts", R"({"hosts":["blocked.test"]})");
  testsupport::TempDir other_runtime;
  auto elsewhere = env(kOurServer);  // its clean-up, were it to run, would find our proxy and reset it
  for (auto& v : elsewhere)
    if (v.starts_with("XDG_RUNTIME_DIR=")) v = "XDG_RUNTIME_DIR=" + other_runtime.path().string();
  std::vector<std::string> without;
  for (const auto& v : elsewhere)
    if (!v.starts_with("XDG_RUNTIME_DIR=")) without.push_back(v);
  for (const auto& e : {elsewhere, without}) {
    testsupport::ChildProcess second({VORNA_PROGRAM, "vorna://second"}, e);
    EXPECT_EQ(second.wait_exit(), 0) << second.output();
  }
  EXPECT_TRUE(p.wait_for("A new app instance was started")) << p.output();
  EXPECT_EQ(calls(), concat({{kQuery}, kBlock}));
  const std::string reply =
      testsupport::http_exchange(8899, "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 Forbidden\r\n")) << reply;
  EXPECT_TRUE(std::filesystem::is_empty(other_runtime.path()));
  quit(p);
}

// The single-instance name belongs to the network namespace: a copy started in another one with the same
// HOME, runtime folder and bus runs beside the first and sees the same system proxy, but not the first copy's
// 127.0.0.1:8899. The lock the serving copy holds tells it; once that copy has gone, the setting is a leftover.
TEST_F(SiteBlockerProgramTest, ACopyInAnotherNetworkNamespaceLeavesTheServingCopysBlockingOn) {
  testsupport::NamespacePair ns("sb" + std::to_string(::getpid() % 10000), "10.214.0.1/24", "10.214.0.2/24", false);
  if (ns.refused()) GTEST_SKIP() << ns.error();
  ASSERT_TRUE(ns.ready()) << ns.error();
  testsupport::ChildProcess first(ns.in(0, {VORNA_PROGRAM}), env(kOurServer));
  invoke(first, "block_hosts", R"({"hosts":["blocked.test"]})");
  {
    testsupport::ChildProcess second(ns.in(1, {VORNA_PROGRAM}), env(kOurServer));
    invoke(second, "get_idle_time");
    EXPECT_THAT(second.output(), HasSubstr("[Blocker] The system proxy points at 127.0.0.1:8899, which a running "
                                           "copy serves; left as it is.\n"));
    quit(second);  // its exit step leaves it too
  }
  EXPECT_EQ(calls(), concat({{kQuery}, kUnblock, kBlock, {kQuery}}));
  quit(first);
  EXPECT_EQ(calls(), concat({{kQuery}, kUnblock, kBlock, {kQuery}, {kQuery, kOff}}));
  std::filesystem::remove(log_);
  testsupport::ChildProcess later(ns.in(1, {VORNA_PROGRAM}), env(kOurServer));
  invoke(later, "get_idle_time");
  EXPECT_THAT(later.output(), HasSubstr("[Blocker] Detected stale Vorna proxy settings on startup. Cleaning up...\n"));
  quit(later);
  EXPECT_EQ(calls(), concat({{kQuery}, kUnblock, {kQuery, kOff}}));
}

TEST_F(SiteBlockerProgramTest, ArgumentErrorsAndUnsafeHostsRunNothing) {
  testsupport::ChildProcess p({VORNA_PROGRAM}, env(""));
  invoke(p, "get_idle_time");
  ASSERT_TRUE(p.send_line(R"(invoke main block_hosts {"hosts":"a.test"})"));
  ASSERT_TRUE(p.wait_for("headless reply block_hosts error")) << p.output();
  EXPECT_THAT(p.output(), HasSubstr("invalid args `hosts` for command `block_hosts`"));
  ASSERT_TRUE(p.send_line(R"(invoke main block_hosts {"hosts":[" a.test"]})"));
  ASSERT_TRUE(p.wait_for("headless reply block_hosts ok")) << p.output();
  EXPECT_THAT(p.output(), HasSubstr("[Blocker] No safe hosts to block. Aborting.\n"));
  quit(p);
  EXPECT_EQ(calls(), concat({{kQuery}, {kQuery}}));
}

// ---- curl through the proxy, the destination in a network namespace of its own

// Runs a command to its end (20 s at most); its standard output, or "" when it could not run.
platform::ProcessResult run(const Argv& argv) {
  platform::PosixProcessRunner runner;
  platform::ProcessSpec spec;
  spec.program = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.out = platform::OutputMode::Capture;
  spec.err = platform::OutputMode::Capture;
  spec.timeout = std::chrono::seconds(20);
  auto r = runner.run(spec);
  return r ? *r : platform::ProcessResult{};
}

// Two namespaces joined by a veth pair: "up" holds the web server at 203.0.113.10 (not a private address,
// so the proxy lets it through), "cl" holds the program and curl; cl's hosts file names the test hosts.
class Namespaces {
 public:
  Namespaces() {
    // ip netns exec puts the namespace's hosts file over /etc/hosts, which a minimal system may not have.
    if (!std::filesystem::exists("/etc/hosts")) {
      error_ = "no /etc/hosts for the namespace's host names to stand over";
      return;
    }
    const std::string id = std::to_string(::getpid());
    up_ = "vbu" + id;
    cl_ = "vbc" + id;
    for (const std::string* ns : {&up_, &cl_}) {
      auto r = run({"ip", "netns", "add", *ns});
      if (!r.succeeded()) {
        error_ = "ip netns add " + *ns + ": " + (r.err.empty() ? "could not run" : r.err);
        return;
      }
      (ns == &up_ ? made_up_ : made_cl_) = true;
    }
    const std::string vu = "vu" + id, vc = "vc" + id;
    hosts_dir_ = std::filesystem::path("/etc/netns") / cl_;
    std::error_code ec;
    std::filesystem::create_directories(hosts_dir_, ec);
    std::ofstream(hosts_dir_ / "hosts") << "127.0.0.1 localhost\n203.0.113.10 allowed.test\n10.1.2.3 private.test\n";
    for (const Argv& step : std::vector<Argv>{{"ip", "link", "add", vu, "type", "veth", "peer", "name", vc},
                                              {"ip", "link", "set", vu, "netns", up_},
                                              {"ip", "link", "set", vc, "netns", cl_},
                                              {"ip", "-n", up_, "addr", "add", "203.0.113.10/24", "dev", vu},
                                              {"ip", "-n", cl_, "addr", "add", "203.0.113.20/24", "dev", vc},
                                              {"ip", "-n", up_, "link", "set", vu, "up"},
                                              {"ip", "-n", cl_, "link", "set", vc, "up"},
                                              {"ip", "-n", up_, "link", "set", "lo", "up"},
                                              {"ip", "-n", cl_, "link", "set", "lo", "up"}}) {
      auto r = run(step);
      if (!r.succeeded()) {
        error_ = step[0] + " " + step[1] + " " + step[2] + ": " + r.err;
        return;
      }
    }
    ready_ = true;
  }
  ~Namespaces() {
    // Deleting a namespace takes its veth end with it, and the peer goes too.
    if (made_cl_) run({"ip", "netns", "del", cl_});
    if (made_up_) run({"ip", "netns", "del", up_});
    std::error_code ec;
    if (!hosts_dir_.empty()) std::filesystem::remove_all(hosts_dir_, ec);
  }
  bool refused() const { return !made_cl_; }  // either namespace could not be made; error() says why
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  Argv in_up(Argv argv) const { return prefixed(up_, std::move(argv)); }
  const std::string& client_side() const { return cl_; }
  Argv in_cl(Argv argv) const { return prefixed(cl_, std::move(argv)); }

 private:
  static Argv prefixed(const std::string& ns, Argv argv) {
    Argv out = {"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  std::string up_, cl_, error_;
  std::filesystem::path hosts_dir_;
  bool made_up_ = false, made_cl_ = false, ready_ = false;
};

TEST_F(SiteBlockerProgramTest, Port8899CurlThroughTheProxy) {
  Namespaces ns;
  if (ns.refused()) GTEST_SKIP() << "no network namespace: " << ns.error();
  ASSERT_TRUE(ns.ready()) << ns.error();
  if (!run({"curl", "--version"}).succeeded()) GTEST_SKIP() << "curl is not installed";

  testsupport::ChildProcess server(ns.in_up({VORNA_TOOLS_DIR "/http_test_server", "203.0.113.10", "80"}),
                                   testsupport::environment_without({}));
  ASSERT_TRUE(server.wait_for("listening\n")) << server.output();
  testsupport::ChildProcess p(ns.in_cl({VORNA_PROGRAM}), env("", "none"));
  invoke(p, "block_hosts", R"({"hosts":["blocked.test"]})");
  EXPECT_THAT(p.output(), HasSubstr("the system proxy was not changed"));

  auto curl = [&ns](Argv args) {
    Argv argv = {"curl", "-q", "-sS", "--max-time", "15", "-x", "http://127.0.0.1:8899"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(ns.in_cl(argv));
  };
  const std::string blocked_page = "<html><body><h1>Website Blocked by Vorna</h1></body></html>";

  auto plain = curl({"http://allowed.test/plain"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_THAT(plain.out, HasSubstr("upstream saw:\nGET http://allowed.test/plain HTTP/1.1\r\n"));
  EXPECT_THAT(plain.out, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(plain.out, Not(HasSubstr("Proxy-Connection")));

  auto tunnel = curl({"-p", "http://allowed.test/tunnel"});  // CONNECT allowed.test:80, then HTTP inside
  EXPECT_EQ(tunnel.exit_code, 0) << tunnel.err;
  EXPECT_THAT(tunnel.out, HasSubstr("upstream saw:\nGET /tunnel HTTP/1.1\r\n"));

  auto blocked = curl({"-i", "http://blocked.test/"});
  EXPECT_THAT(blocked.out, HasSubstr("HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n\r\n" + blocked_page));
  auto blocked_tunnel = curl({"-p", "https://sub.blocked.test/"});
  EXPECT_NE(blocked_tunnel.exit_code, 0);
  EXPECT_THAT(blocked_tunnel.err, HasSubstr("403"));

  for (const char* url : {"http://private.test/", "http://127.0.0.1/", "http://localhost:8899/"}) {
    auto refused = curl({"-i", url});
    EXPECT_THAT(refused.out, HasSubstr("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\n\r\n"
                                       "Access to private and loopback network addresses is forbidden.\r\n"))
        << url;
  }

  // One curl, one kept-alive connection to the proxy for both: the second, blocked host is still refused.
  auto both = curl({"http://allowed.test/first", "http://blocked.test/second"});
  EXPECT_THAT(both.out, HasSubstr("upstream saw:\nGET http://allowed.test/first HTTP/1.1\r\n"));
  EXPECT_THAT(both.out, HasSubstr(blocked_page));
  EXPECT_THAT(both.out, Not(HasSubstr("/second HTTP/1.1")));

  EXPECT_TRUE(p.wait_for("[Blocker Proxy] Blocked request to: blocked.test\n")) << p.output();
  EXPECT_TRUE(p.wait_for("[Blocker Proxy] Blocked request to: sub.blocked.test:443\n")) << p.output();
  EXPECT_TRUE(p.wait_for("[Blocker Proxy] Blocked request to private/loopback destination: private.test:80\n"))
      << p.output();
  quit(p);
}

// A connection from inside the named namespace to 127.0.0.1:port there (a socket keeps the namespace it was
// made in, so only the making happens on a thread that joined it). Throws when it cannot connect.
proxytest::Conn connect_inside(const std::string& ns, std::uint16_t port) {
  util::UniqueFd fd;
  std::thread maker([&] {
    util::UniqueFd handle(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (handle && ::setns(handle.get(), CLONE_NEWNET) == 0)
      fd = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  });
  maker.join();
  if (!fd) throw std::runtime_error("no socket in " + ns);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  return proxytest::Conn(std::move(fd));
}

// Requests that try to slip past the block test, against the real program: none brings a blocked host's request
// or a partial head to the upstream, and a partial head is closed unanswered when the 5 s are up.
TEST_F(SiteBlockerProgramTest, Port8899SmuggledPartialAndDisagreeingRequestsNeverReachTheUpstream) {
  Namespaces ns;
  if (ns.refused()) GTEST_SKIP() << "no network namespace: " << ns.error();
  ASSERT_TRUE(ns.ready()) << ns.error();
  testsupport::ChildProcess server(ns.in_up({VORNA_TOOLS_DIR "/http_test_server", "203.0.113.10", "80"}),
                                   testsupport::environment_without({}));
  ASSERT_TRUE(server.wait_for("listening\n")) << server.output();
  testsupport::ChildProcess p(ns.in_cl({VORNA_PROGRAM}), env("", "none"));
  invoke(p, "block_hosts", R"({"hosts":["blocked.test"]})");
  const std::string& cl = ns.client_side();

  const auto begin = std::chrono::steady_clock::now();
  auto partial_connect = connect_inside(cl, 8899);
  partial_connect.send("CONNECT allowed.test:80 HTTP/1.1\r\n");
  auto partial_plain = connect_inside(cl, 8899);
  partial_plain.send("GET http://allowed.test/partial HTTP/1.1\r\nHost: allowed.test\r\n");

  auto exchange = [&](const std::string& request, bool half_close = false) {
    auto c = connect_inside(cl, 8899);
    c.send(request);
    if (half_close) c.shutdown_send();
    return c.read_to_end();
  };
  const std::string crlf_then_lf = exchange(
      "GET http://allowed.test/first HTTP/1.1\r\nHost: allowed.test\r\n\n"
      "GET http://blocked.test/secret HTTP/1.1\r\nHost: blocked.test\r\n\r\n");
  EXPECT_THAT(crlf_then_lf, HasSubstr("upstream saw:\nGET http://allowed.test/first HTTP/1.1\r\n"));
  EXPECT_THAT(crlf_then_lf, Not(HasSubstr("secret")));
  const std::string bare_lf = exchange(
      "GET http://allowed.test/first HTTP/1.1\nHost: allowed.test\n\nGET http://blocked.test/secret HTTP/1.1\nHost: "
      "blocked.test\n\n",
      true);
  EXPECT_THAT(bare_lf, HasSubstr("upstream saw:\nGET http://allowed.test/first HTTP/1.1\r\nHost: allowed.test\r\n"));
  EXPECT_THAT(bare_lf, Not(HasSubstr("secret")));
  for (const std::string& refused :
       {std::string("GET http://allowed.test/secret HTTP/1.1\r\nHost: blocked.test\r\n\r\n"),
        std::string("GET /secret HTTP/1.1\r\nHost: allowed.test\r\nHost: blocked.test\r\n\r\n")})
    EXPECT_EQ(exchange(refused), "") << refused;
  EXPECT_THAT(exchange("GET HTTP://blocked.test/secret HTTP/1.1\r\nHost: allowed.test\r\n\r\n"),
              HasSubstr("<h1>Website Blocked by Vorna</h1>"));

  for (auto* partial : {&partial_connect, &partial_plain}) {
    EXPECT_EQ(partial->read_to_end(), "");
    EXPECT_TRUE(partial->saw_eof());
  }
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(9));
  quit(p);
}

// One client holds tunnels up to the cap in a program that may open 4096 descriptors: the next tunnel waits,
// and the locker's /health and the sign-in listener still answer.
TEST_F(SiteBlockerProgramTest, Port8899TunnelsUpToTheCapLeaveTheLockerAndTheSignInListenerAnswering) {
  Namespaces ns;
  if (ns.refused()) GTEST_SKIP() << "no network namespace: " << ns.error();
  ASSERT_TRUE(ns.ready()) << ns.error();
  testsupport::ChildProcess server(ns.in_up({VORNA_TOOLS_DIR "/http_test_server", "203.0.113.10", "80"}),
                                   testsupport::environment_without({}));
  ASSERT_TRUE(server.wait_for("listening\n")) << server.output();
  testsupport::ChildProcess p(ns.in_cl({"prlimit", "--nofile=4096:4096", "--", VORNA_PROGRAM}), env("", "none"));
  invoke(p, "lan_start_server", R"({"port":0})");
  invoke(p, "start_oauth_listener", R"({"state":"st-1"})");
  invoke(p, "block_hosts", R"({"hosts":["blocked.test"]})");
  auto port_in_reply = [&](const std::string& command) -> std::uint16_t {
    const std::string mark = "headless reply " + command + " ok ";
    const auto at = p.output().find(mark);
    if (at == std::string::npos) return 0;
    auto json = nlohmann::json::parse(p.output().substr(at + mark.size(), p.output().find('\n', at) - at - mark.size()),
                                      nullptr, false);
    if (json.is_object()) return json.value("port", std::uint16_t{0});
    return json.is_number_unsigned() ? json.get<std::uint16_t>() : 0;
  };
  const std::uint16_t locker = port_in_reply("lan_start_server"), sign_in = port_in_reply("start_oauth_listener");
  ASSERT_NE(locker, 0) << p.output();
  ASSERT_NE(sign_in, 0) << p.output();
  const std::size_t cap = app_lib::proxy::proxy_connection_cap(app_lib::proxy::kMaxProxyConnections, 4096);
  ASSERT_TRUE(p.wait_for("up to " + std::to_string(cap) + " connections)\n")) << p.output();
  ASSERT_TRUE(testsupport::raise_descriptor_limit(4 * cap + 256));

  const std::string connect = "CONNECT allowed.test:80 HTTP/1.1\r\n\r\n";
  const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::vector<proxytest::Conn> tunnels;
  for (std::size_t i = 0; i < cap; ++i) {
    tunnels.push_back(connect_inside(ns.client_side(), 8899));
    tunnels.back().send(connect);
  }
  std::size_t up = 0;
  for (auto& t : tunnels) {
    if (t.read(established.size()) != established) break;
    t.send("GET /held HTTP/1.1\r\nHost: allowed.test\r\n\r\n");  // bytes both ways: each direction's pipe is made
    ++up;
  }
  ASSERT_EQ(up, cap) << p.output();
  for (auto& t : tunnels) ASSERT_THAT(t.read_until("/held HTTP/1.1"), HasSubstr("upstream saw:")) << p.output();

  auto over = connect_inside(ns.client_side(), 8899);
  over.send(connect);
  EXPECT_EQ(over.read(SIZE_MAX, std::chrono::seconds(1)), "");  // waits in the kernel's queue

  auto health = connect_inside(ns.client_side(), locker);
  health.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_THAT(health.read_to_end(), testing::StartsWith("HTTP/1.1 200 OK\r\n")) << p.output();
  auto favicon = connect_inside(ns.client_side(), sign_in);
  favicon.send("GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_THAT(favicon.read_to_end(), testing::StartsWith("HTTP/1.1 ")) << p.output();

  tunnels.erase(tunnels.begin());  // one ends, and the one that waited is taken
  EXPECT_EQ(over.read(established.size(), std::chrono::seconds(10)), established);
  EXPECT_THAT(p.output(), Not(HasSubstr("Listener error")));
  tunnels.clear();
  quit(p);
}

}  // namespace

namespace {

// The pids of running copies of the program whose environment holds `marker`. Only the program itself: the
// tools it starts (the scheme registration's xdg-mime among them) inherit the same environment.
std::vector<pid_t> copies_with(const std::string& marker) {
  std::error_code ec;
  const auto program = std::filesystem::canonical(VORNA_PROGRAM, ec);
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(e.path() / "exe", gone) != program) continue;
    std::ifstream env(e.path() / "environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    std::ifstream stat(e.path() / "stat");
    std::string st((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const bool zombie = st.find(") Z ") != std::string::npos;
    if (!zombie && all.find(marker + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(SiteBlockerProgramTest, RestartFromThePageEndsThisCopyOnceAndANewOneAnswers) {
  // Our own proxy is found set: each start cleans it up, and an exit switches it off (after its own query).
  testsupport::ChildProcess p({VORNA_PROGRAM, "vorna://open/timer"},
                              env("    ProxyServer    REG_SZ    127.0.0.1:8899\r\n"));
  invoke(p, "get_idle_time");
  const std::string marker = "XDG_RUNTIME_DIR=" + runtime_.path().string();
  // A tool the program starts shows as the program for a moment between its fork and its exec.
  std::vector<pid_t> before;
  ASSERT_TRUE(
      testsupport::wait_until([&] { return (before = copies_with(marker)).size() == 1; }, std::chrono::seconds(10)))
      << before.size() << " copies";
  invoke(p, "plugin:process|restart");
  EXPECT_EQ(p.wait_exit(), 0) << p.output();
  // Whatever fails below, no copy outlives the test.
  struct Reaper {
    std::string marker;
    ~Reaper() {
      for (pid_t pid : copies_with(marker)) ::kill(pid, SIGKILL);
    }
  } reaper{marker};
  // The new copy took over the same standard streams and the same arguments.
  const auto from = p.output().size();
  ASSERT_TRUE(p.send_line("invoke main plugin:deep-link|get_current"));
  ASSERT_TRUE(p.wait_for("headless reply plugin:deep-link|get_current ok [\"vorna://open/timer\"]",
                         std::chrono::seconds(20), from))
      << p.output();
  std::vector<pid_t> after;
  ASSERT_TRUE(
      testsupport::wait_until([&] { return (after = copies_with(marker)).size() == 1; }, std::chrono::seconds(10)))
      << "the old copy is gone, one new copy runs: " << after.size() << " copies";
  EXPECT_NE(after[0], before[0]);
  EXPECT_EQ(calls(), concat({{kQuery}, kUnblock, {kQuery, kOff}, {kQuery}, kUnblock})) << "the exit step ran once";
  ASSERT_TRUE(p.send_line("menu main quit"));
  EXPECT_TRUE(testsupport::wait_until([&] { return copies_with(marker).empty(); }));
}

}  // namespace
