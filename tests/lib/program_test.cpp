// The program as a whole: a real primary process driven through the headless control channel, and real
// second starts against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_context.hpp"
#include "config/assets.hpp"
#include "lib/app_run.hpp"
#include "shell/headless/headless_backend.hpp"
#include "support/child_process.hpp"
#include "support/fixed_ports.hpp"
#include "support/image_files.hpp"
#include "support/quiet_discovery.hpp"
#include "support/raw_http.hpp"
#include "support/single_instance_name.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

extern char** environ;

namespace {

// The program with the arguments given; `program` is started in `cwd` (empty: ours).
class Program : public testsupport::ChildProcess {
 public:
  Program(const std::vector<std::string>& args, const std::vector<std::string>& env, bool merge_stderr = false,
          const std::string& program = VORNA_PROGRAM, const std::string& cwd = {})
      : ChildProcess(argv(program, args), env,
                     // Its own group: a stopped copy must stay stopped however the test's own group ends.
                     testsupport::ChildOptions{.merge_stderr = merge_stderr, .cwd = cwd, .own_process_group = true}) {}
  // Writes a line, reading the program's output meanwhile: a program blocked on a full stdout reads no input.
  void send(std::string_view line) {
    const Sent sent = write_line(line);
    ASSERT_NE(sent, Sent::NoInputTaken) << "the program takes no input";
    ASSERT_NE(sent, Sent::Gone) << "the program has gone: " << output().substr(0, 2000);
  }

 private:
  static std::vector<std::string> argv(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
};

constexpr auto kPatience = Program::kPatience;

class ProgramTest : public testing::Test {
 protected:
  // A program that died must show up as a failed expectation, not end the test binary on a write.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  std::vector<std::string> env() const {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string_view v(*p);
      if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("HOME=") || v.starts_with("XDG_DATA_HOME=") ||
          v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("XDG_CACHE_HOME=") || v.starts_with("DISPLAY=") ||
          v.starts_with("VORNA_BACKEND=") || v.starts_with("VORNA_SINGLE_INSTANCE_NAME="))
        continue;
      e.emplace_back(v);
    }
    e.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
    e.push_back("HOME=" + home_.path().string());
    e.push_back("VORNA_HEADLESS_CONTROL=stdio");
    e.push_back("VORNA_BACKEND=headless");  // the control channel drives the headless backend, display or not
    for (auto& quiet : testsupport::quiet_discovery_environment()) e.push_back(quiet);
    e.push_back("VORNA_LAN_SERVER_PORT=0");  // a mount starts the server: never on the fixed port here
    e.push_back(instance_);
    return e;
  }
  // Starts the primary and waits until it answers on its control channel.
  std::unique_ptr<Program> primary() { return primary_with(env()); }
  std::unique_ptr<Program> primary_with(const std::vector<std::string>& environment) {
    auto p = std::make_unique<Program>(std::vector<std::string>{}, environment);
    p->send("invoke main get_idle_time");
    EXPECT_TRUE(p->wait_for("headless reply get_idle_time ok")) << p->output();
    return p;
  }
  testsupport::TempDir runtime_, home_;
  std::string instance_ = testsupport::single_instance_setting();  // the test's primary and its second starts
};

TEST_F(ProgramTest, TrayQuitEndsTheProcessWithZero) {
  auto p = primary();
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, SecondStartWithJumpSwitchReachesThePrimaryAndExitsZero) {
  auto p = primary();
  Program second({"--jump", "pause"}, env());
  EXPECT_EQ(second.wait_exit(), 0);
  ASSERT_TRUE(p->wait_for("headless event main jump-list-action \"vorna://pause\"")) << p->output();
  EXPECT_NE(p->output().find("A new app instance was started, forwarding args: [\"" VORNA_PROGRAM
                             "\", \"--jump\", \"pause\"] (cwd: "),
            std::string::npos)
      << p->output();
  EXPECT_EQ(p->output().find("headless op main show"), std::string::npos);  // main is left alone
}

TEST_F(ProgramTest, SecondStartWithQuotedUrlBringsMainForward) {
  auto p = primary();
  Program second({"\"vorna://open?task=1\""}, env());
  EXPECT_EQ(second.wait_exit(), 0);
  ASSERT_TRUE(p->wait_for("headless event main deep-link-url \"vorna://open?task=1\"")) << p->output();
  ASSERT_TRUE(p->wait_for("headless op main set_focus")) << p->output();
  EXPECT_NE(p->output().find("headless op main show"), std::string::npos);
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

// The processes holding the socket that listens on an abstract name: its inode from the kernel's table of
// Unix sockets, then every process's descriptors.
std::vector<std::string> holders_of(const std::string& abstract_name) {
  std::string inode;
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, node, path;
    if (fields >> slot >> refs >> protocol >> flags >> type >> state >> node >> path && path == "@" + abstract_name &&
        flags == "00010000")
      inode = node;
  }
  std::vector<std::string> out;
  if (inode.empty()) return out;
  const std::filesystem::path link = "socket:[" + inode + "]";
  namespace fs = std::filesystem;
  std::error_code ec;  // processes come and go while they are looked at
  for (fs::directory_iterator process("/proc", ec), end; process != end; process.increment(ec)) {
    for (fs::directory_iterator fd(process->path() / "fd", ec); fd != end; fd.increment(ec))
      if (fs::read_symlink(fd->path(), ec) == link) out.push_back(process->path().filename().string());
  }
  return out;
}

// A second start's working folder and links are outside text: on the running copy's output each line stays one
// line, with no forged reply and no terminal sequence in it.
TEST_F(ProgramTest, ASecondStartsFolderAndLinkPrintEscaped) {
  auto p = primary();
  testsupport::TempDir dir;
  const std::string folder = "downloads\nheadless reply plugin:updater|install ok null\n\x1b[2J";
  std::filesystem::create_directory(dir / folder);
  const std::string link =
      "vorna://open\xC2\x9B"
      "2J\x7F\xC2\x9D"
      "0;title\x07";
  const std::size_t mark = p->output().size();
  Program second({link}, env(), false, VORNA_PROGRAM, (dir / folder).string());
  EXPECT_EQ(second.wait_exit(), 0) << second.output();
  // The event comes last, after the forwarding line and the window's operations.
  EXPECT_TRUE(p->wait_for("headless event main deep-link-url \"vorna://open\\u009b2J\\u007f\\u009d0;title\\u0007\"\n",
                          kPatience, mark))
      << p->output().substr(mark);
  const std::string out = p->output().substr(mark);
  EXPECT_NE(
      out.find("A new app instance was started, forwarding args: [\"" VORNA_PROGRAM
               "\", \"vorna://open\\u{9b}2J\\u{7f}\\u{9d}0;title\\u{7}\"] (cwd: " +
               dir.path().string() + "/downloads\\nheadless reply plugin:updater|install ok null\\n\\u{1b}[2J)\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("\nheadless reply plugin:updater"), std::string::npos) << out;
  for (std::string_view raw : {"\x1b", "\x7f", "\x07", "\xC2\x9B", "\xC2\x9D"})
    EXPECT_EQ(out.find(raw), std::string::npos) << testing::PrintToString(raw) << " reached the output raw";
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

// The JSON of the first reply line to the command; null when there is none.
nlohmann::json reply_json(const Program& p, const std::string& command) {
  const std::string mark = "headless reply " + command + " ok ";
  const std::string& out = p.output();
  const auto at = out.find(mark);
  if (at == std::string::npos) return nullptr;
  const auto from = at + mark.size();
  return nlohmann::json::parse(out.substr(from, out.find('\n', from) - from), nullptr, false);
}

// Starts the locker server on a port the system chooses and returns the port (0 when it did not start).
std::uint16_t start_locker(Program& p) {
  p.send(R"(invoke main lan_start_server {"port":0})");
  if (!p.wait_for("headless reply lan_start_server ok")) return 0;
  const auto info = reply_json(p, "lan_start_server");
  return info.is_object() ? info.value("port", std::uint16_t{0}) : std::uint16_t{0};
}

TEST_F(ProgramTest, LockerServerAnswersPeersAndShowsThePinToItsOwnFrontEnd) {
  auto p = primary();
  const std::uint16_t port = start_locker(*p);
  ASSERT_NE(port, 0) << p->output();

  EXPECT_TRUE(testsupport::http_exchange(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string body = R"({"peerId":"vorna-7","deviceName":"Other"})";
  const std::string asked = testsupport::http_exchange(
      port, "POST /api/pair/request HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  EXPECT_TRUE(asked.starts_with("HTTP/1.1 200 OK\r\n")) << asked;
  ASSERT_TRUE(p->wait_for("headless event main lan-pairing-requested")) << p->output();
  EXPECT_NE(p->output().find(R"(\"pin\":\")"), std::string::npos) << p->output();

  p->send("invoke main lan_stop_server");
  ASSERT_TRUE(p->wait_for("headless reply lan_stop_server ok null")) << p->output();
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Any command, even one that reads no argument, and any event payload: refused, and the program goes on.
TEST_F(ProgramTest, DeeplyNestedCallsAreRefusedAndTheProgramGoesOn) {
  auto p = primary();
  const std::string refused = " error \"invalid args: JSON nested too deeply\"";
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"invoke main get_idle_time " + nested(100'000), "headless reply get_idle_time" + refused},
      {"invoke main lan_get_folder_tree {\"mountId\":\"x\",\"more\":" + nested(100'000) + "}",
       "headless reply lan_get_folder_tree" + refused},
      {"invoke main plugin:event|emit {\"event\":\"deep\",\"payload\":" + nested(70'000) + "}",
       "headless reply plugin:event|emit" + refused},
  };
  for (const auto& c : cases) {
    const std::size_t mark = p->output().size();
    p->send(c.line);
    ASSERT_TRUE(p->wait_for(c.reply, kPatience, mark)) << c.reply << "\n" << p->output().substr(mark, 2000);
    p->send("invoke main get_idle_time");
    EXPECT_TRUE(p->wait_for("headless reply get_idle_time ok", kPatience, mark)) << p->output().substr(mark, 2000);
  }
  EXPECT_EQ(p->output().find("headless event main deep"), std::string::npos);
}

// The framework's window, webview, app and path commands through the control channel, well formed and not:
// each gets its reply line, and the program goes on answering.
TEST_F(ProgramTest, BuiltinFacilityCommandsAnswerEachCallAndTheProgramGoesOn) {
  auto p = primary();
  const std::string huge(2 << 20, 'x');
  const std::string app_data = (home_.path() / ".local/share/com.vorna.app/notes").string();
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"invoke main plugin:window|title", "headless reply plugin:window|title ok \"Vorna App\""},
      {"invoke main plugin:window|inner_size {\"label\":\"quick-dump\"}",
       "headless reply plugin:window|inner_size ok {\"width\":640,\"height\":260}"},
      {"invoke main plugin:window|center {\"label\":\"quick-dump\"}", "headless reply plugin:window|center ok null"},
      {"invoke main plugin:window|inner_position {\"label\":\"quick-dump\"}",
       "headless reply plugin:window|inner_position ok {\"x\":640,\"y\":410}"},
      {"invoke main plugin:window|available_monitors", "headless reply plugin:window|available_monitors ok [{\"name\""},
      {"invoke main plugin:window|scene_identifier",
       "headless reply plugin:window|scene_identifier error \"Command plugin:window|scene_identifier is only available "
       "on iOS\""},
      {"invoke main plugin:webview|webview_size", "headless reply plugin:webview|webview_size ok {\"width\":1200"},
      {"invoke main plugin:app|supports_multiple_windows",
       "headless reply plugin:app|supports_multiple_windows ok true"},
      {"invoke main plugin:path|resolve_directory {\"directory\":\"appData\",\"path\":\"notes\"}",
       "headless reply plugin:path|resolve_directory ok \"" + app_data + "\""},
      // hostile
      {"invoke main plugin:window|title {\"label\":\"" + huge + "\"}",
       "headless reply plugin:window|title error \"invalid args `label` for command `title`: longer than 1024 bytes\""},
      {"invoke main plugin:window|monitor_from_point {\"x\":NaN,\"y\":0}",
       "headless reply plugin:window|monitor_from_point error \"invalid args `x` for command `monitor_from_point`: "
       "command monitor_from_point missing required key x\""},
      {"invoke main plugin:window|monitor_from_point {\"x\":1e308,\"y\":0}",
       "headless reply plugin:window|monitor_from_point error \"invalid args `x` for command `monitor_from_point`: out "
       "of range"},
      {"invoke main plugin:path|join {\"paths\":[\"" + huge + "\"]}",
       "headless reply plugin:path|join error \"invalid args `paths` for command `join`: a path longer than 4096 "
       "bytes\""},
      {"invoke main plugin:path|normalize {\"path\":[]}",
       "headless reply plugin:path|normalize error \"invalid args `path` for command `normalize`: invalid type: "
       "expected a string\""},
      {"invoke nowhere plugin:window|title",
       "headless reply plugin:window|title error \"Command plugin:window|title not allowed by ACL\""},
  };
  for (const auto& c : cases) {
    const std::size_t mark = p->output().size();
    p->send(c.line);
    ASSERT_TRUE(p->wait_for(c.reply, kPatience, mark)) << c.reply << "\n" << p->output().substr(mark, 2000);
    p->send("invoke main get_idle_time");
    EXPECT_TRUE(p->wait_for("headless reply get_idle_time ok", kPatience, mark)) << p->output().substr(mark, 2000);
  }
}

// Replies from runtime workers, events and replies from the main thread and echoes from the control thread,
// all long enough to need several writes: every line must come out whole.
TEST_F(ProgramTest, LinesComeOutWholeWhileSeveralThreadsWrite) {
  auto p = primary();
  const std::size_t mark = p->output().size();
  const std::string big(300'000, 'q');
  constexpr int kRounds = 12;
  for (int i = 0; i < kRounds; ++i) {
    p->send("invoke main plugin:event|emit {\"event\":\"big\",\"payload\":\"" + big + "\"}");
    p->send("shout " + big);
    p->send("invoke main lan_get_folder_tree {\"mountId\":\"none\"}");
  }
  constexpr std::size_t kLines = 5 * kRounds;  // two events, two replies and an echo a round
  std::size_t seen = 0, scanned = mark;
  auto all_there = [&] {
    for (std::size_t nl; (nl = p->output().find('\n', scanned)) != std::string::npos; scanned = nl + 1) ++seen;
    return seen >= kLines;
  };
  ASSERT_TRUE(p->wait_until(all_there)) << seen << " lines";

  const std::string out = p->output().substr(mark);
  const std::string payload = "\"" + big + "\"";
  std::size_t lines = 0;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1, ++lines) {
    const std::string line = out.substr(pos, nl - pos);
    const bool whole =
        line == "headless event main big " + payload || line == "headless event quick-dump big " + payload ||
        line == "headless reply plugin:event|emit ok null" || line == "headless unknown shout " + big ||
        (line.starts_with("headless reply lan_get_folder_tree error \"") && line.ends_with("\"") && line.size() < 1000);
    ASSERT_TRUE(whole) << "line " << lines << " (" << line.size() << " bytes): " << line.substr(0, 120) << " ... "
                       << line.substr(line.size() > 120 ? line.size() - 120 : 0);
  }
  EXPECT_EQ(lines, kLines);
}

// A line over the cap is skipped with one error line, a line at the cap still runs, and neither holds up
// the next command.
TEST_F(ProgramTest, ControlLinesAreCapped) {
  auto p = primary();
  const std::size_t cap = shell::headless::kMaxControlLineBytes;
  ASSERT_EQ(cap, 64u << 20);
  std::string line;
  line.reserve(cap + 1);
  line = "tray main click left up";  // a left click hides main
  line.resize(cap, ' ');
  std::size_t mark = p->output().size();
  p->send(line);
  ASSERT_TRUE(p->wait_for("headless op main hide", kPatience, mark)) << p->output().substr(mark, 300);

  line.assign(cap + 1, 'x');
  mark = p->output().size();
  p->send(line);
  p->send("invoke main get_idle_time");
  ASSERT_TRUE(p->wait_for("headless reply get_idle_time ok", kPatience, mark)) << p->output().substr(mark, 300);
  EXPECT_EQ(p->output().substr(mark),
            "headless error control line longer than 67108864 bytes, skipped\n"
            "headless reply get_idle_time ok 0\n");
}

// While a copy runs, a second start either hands over or ends with one line and a non-zero code; it never
// becomes a second copy.
TEST_F(ProgramTest, SecondStartThatCannotHandOverEndsWithoutRunning) {
  auto p = primary();
  {
    const std::string url = "vorna://open?" + std::string(70'000, 'u');
    Program second({url}, env(), /*merge_stderr=*/true);
    EXPECT_EQ(second.wait_exit(), app_lib::kNotStartedExitCode);
    const std::string& said = second.read_rest();
    EXPECT_EQ(count(said, "\n"), 1u) << said;
    EXPECT_TRUE(
        said.starts_with("not started: another copy is running, and the command line is too long to hand "
                         "over ("))
        << said;
  }
  {
    ASSERT_EQ(kill(p->pid(), SIGSTOP), 0);
    ASSERT_TRUE(p->wait_stopped());
    Program second({"vorna://while-stopped"}, env(), /*merge_stderr=*/true);
    const int code = second.wait_exit();
    ASSERT_EQ(kill(p->pid(), SIGCONT), 0);
    EXPECT_EQ(code, app_lib::kNotStartedExitCode);
    EXPECT_EQ(second.read_rest(), "not started: another copy is running and did not answer within 5000 ms\n");
  }
  // The running copy is still the one: a later start hands over to it. The stopped-time message was never
  // acknowledged, so it is not acted on.
  Program third({"--jump", "play"}, env());
  EXPECT_EQ(third.wait_exit(), 0);
  ASSERT_TRUE(p->wait_for("headless event main jump-list-action \"vorna://play\"")) << p->output();
  EXPECT_EQ(p->output().find("while-stopped"), std::string::npos);
  EXPECT_EQ(p->output().find("vorna://open?"), std::string::npos);
}

// The running copy's stdout reader goes away; the lines it prints next (the second start's, a reply) fail
// quietly instead of ending it.
TEST_F(ProgramTest, RunningCopyOutlivesTheReaderOfItsOutput) {
  auto p = primary();
  p->close_output();
  Program second({"vorna://after-the-reader-left"}, env());
  EXPECT_EQ(second.wait_exit(), 0);
  p->send("invoke main get_idle_time");
  p->send("signal-exit");
  EXPECT_EQ(p->wait_exit(), 0);
}

// The locker as a peer meets it: a share is mounted through the program's commands, a peer pairs with the
// PIN shown to the front end, lists the shares, fetches the tree and a range of a file, and follows the event
// stream until the user revokes it.
TEST_F(ProgramTest, LockerEndToEndFromPairingToRevocation) {
  testsupport::TempDir share, second;
  std::filesystem::create_directories(share / "docs");
  std::ofstream(share / "docs" / "a.txt") << "hello";
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  std::ofstream(share / "big.bin", std::ios::binary) << big;

  auto p = primary();
  const std::uint16_t port = start_locker(*p);
  ASSERT_NE(port, 0) << p->output();
  p->send(R"(invoke main lan_mount_folder {"path":")" + share.path().string() + R"(","label":"Share"})");
  ASSERT_TRUE(p->wait_for("headless reply lan_mount_folder ok")) << p->output();
  const std::string mount_id = reply_json(*p, "lan_mount_folder").value("id", "");
  ASSERT_TRUE(mount_id.starts_with("mount_")) << p->output();

  auto exchange = [&](const std::string& head, const std::string& body = "") {
    return testsupport::http_exchange(port, head + "Host: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  ASSERT_TRUE(exchange("POST /api/pair/request HTTP/1.1\r\n", R"({"peerId":"vorna-e2e","deviceName":"Peer"})")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  const std::string shown = R"(\"pin\":\")";
  ASSERT_TRUE(p->wait_for(shown)) << p->output();
  const std::string pin = p->output().substr(p->output().find(shown) + shown.size(), 6);
  const std::string verified =
      exchange("POST /api/pair/verify HTTP/1.1\r\n", R"({"peerId":"vorna-e2e","pin":")" + pin + R"("})");
  const auto approval = nlohmann::json::parse(testsupport::reply_body(verified), nullptr, false);
  ASSERT_TRUE(approval.is_object() && approval.contains("token")) << verified;
  const std::string auth = "Authorization: Bearer " + approval["token"].get<std::string>() + "\r\n";

  const auto shares = nlohmann::json::parse(testsupport::reply_body(exchange("GET /api/mounts HTTP/1.1\r\n" + auth)));
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0]["id"], mount_id);
  EXPECT_EQ(shares[0]["label"], "Share");
  EXPECT_EQ(shares[0]["fileCount"], 2);
  const auto tree = nlohmann::json::parse(
      testsupport::reply_body(exchange("GET /api/tree?mount_id=" + mount_id + " HTTP/1.1\r\n" + auth)));
  EXPECT_EQ(tree["root"]["children"][0]["children"][0]["path"], "docs/a.txt");
  const std::string ranged = exchange("GET /api/file?mount_id=" + mount_id + "&path=big.bin HTTP/1.1\r\n" + auth +
                                      "Range: bytes=1000-1999\r\n");
  EXPECT_TRUE(ranged.starts_with("HTTP/1.1 206 Partial Content\r\n")) << ranged.substr(0, 200);
  EXPECT_NE(ranged.find("\r\nContent-Range: bytes 1000-1999/200000\r\n"), std::string::npos);
  EXPECT_TRUE(testsupport::reply_body(ranged) == big.substr(1000, 1000)) << "the range differs";

  testsupport::RawClient stream(port);
  ASSERT_TRUE(stream.send("GET /api/events HTTP/1.1\r\nHost: localhost\r\n" + auth + "\r\n"));
  EXPECT_NE(stream.read_until("event: connected\n").find("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream"),
            std::string::npos);
  // The stream subscribes after its greeting: refresh requests go out until one of them arrives.
  std::string seen;
  ASSERT_TRUE(testsupport::wait_until([&] {
    p->send(R"(invoke main lan_notify_folder_change {"mountId":")" + mount_id + R"("})");
    seen += stream.read_until("event: folder_updated\n", std::chrono::milliseconds(200));
    return seen.find("event: folder_updated\n") != std::string::npos;
  }));

  std::ofstream(second / "b.txt") << "b";
  p->send(R"(invoke main lan_mount_folder {"path":")" + second.path().string() + R"(","label":"Second"})");
  const std::string changed = stream.read_until(R"("label":"Second")");
  EXPECT_NE(changed.find("event: mounts_changed\ndata: {\"id\":\"mount_"), std::string::npos) << changed;

  p->send(R"(invoke main lan_revoke_peer {"peerId":"vorna-e2e"})");
  ASSERT_TRUE(p->wait_for("headless reply lan_revoke_peer ok true")) << p->output();
  const std::string ending = stream.read_all();
  EXPECT_TRUE(ending.ends_with("event: revoked\ndata: {\"reason\":\"session_terminated\"}\n\n")) << ending;
  EXPECT_TRUE(stream.closed());
  EXPECT_TRUE(exchange("GET /api/mounts HTTP/1.1\r\n" + auth).starts_with("HTTP/1.1 401 Unauthorized\r\n"));

  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

// The running copy holds its single-instance name only while it runs, and leaves nothing on disk, however it
// ends.
TEST_F(ProgramTest, NothingIsLeftBehindAtTheEnd) {
  const std::string name = instance_.substr(instance_.find('=') + 1) + "-" + std::to_string(geteuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  auto connect_errno = [&] {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int r = connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
    const int err = r == 0 ? 0 : errno;
    close(fd);
    return err;
  };
  struct Way {
    const char* name;
    std::function<void(Program&)> end;
  } ways[] = {
      {"quit", [](Program& p) { p.send("menu main quit"); }},
      {"SIGTERM", [](Program& p) { kill(p.pid(), SIGTERM); }},
      {"SIGKILL", [](Program& p) { kill(p.pid(), SIGKILL); }},
  };
  for (const auto& way : ways) {
    auto p = primary();
    EXPECT_EQ(connect_errno(), 0) << way.name << ": the running copy listens";
    way.end(*p);
    EXPECT_NE(p->wait_exit(), -1) << way.name;
    // The kernel may let the ended copy's socket go a moment later, but no process holds it any more.
    EXPECT_EQ(holders_of(name), std::vector<std::string>{}) << way.name;
    EXPECT_TRUE(testsupport::wait_until([&] { return connect_errno() == ECONNREFUSED; }, std::chrono::seconds(10)))
        << way.name;
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.path())) << way.name;
  }
}

// A second start decides before the desktop's libraries load: the executable needs libc and the C++
// runtime only; the rest of the program is a module that the running copy loads.
TEST(ProgramFile, TheExecutableNeedsOnlyTheCRuntimes) {
  const std::string command = "readelf -d '" VORNA_PROGRAM "' 2>/dev/null";
  FILE* in = popen(command.c_str(), "r");
  ASSERT_NE(in, nullptr);
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) out.append(buf, n);
  if (pclose(in) != 0) GTEST_SKIP() << "readelf (binutils) is not there";
  std::vector<std::string> needed;
  for (std::size_t at = 0; (at = out.find("Shared library: [", at)) != std::string::npos;) {
    at += 17;
    needed.push_back(out.substr(at, out.find(']', at) - at));
  }
  ASSERT_FALSE(needed.empty()) << out;
  for (const auto& lib : needed) {
    const bool basic = lib.starts_with("libc.so") || lib.starts_with("libm.so") || lib.starts_with("libstdc++.so") ||
                       lib.starts_with("libgcc_s.so") || lib.starts_with("ld-linux") || lib.starts_with("libdl.so") ||
                       lib.starts_with("libpthread.so") || lib.starts_with("libasan.so") ||
                       lib.starts_with("libubsan.so") || lib.starts_with("libtsan.so");
    EXPECT_TRUE(basic) << lib;
  }
}

// Started under nohup, a hang-up stays ignored: the user asked for the program to outlive the terminal.
TEST_F(ProgramTest, HangUpIgnoredAtStartStaysIgnored) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &old);
  auto p = primary();  // inherits the ignored disposition, as from nohup
  sigaction(SIGHUP, &old, nullptr);
  ASSERT_EQ(kill(p->pid(), SIGHUP), 0);
  const std::size_t mark = p->output().size();
  p->send("invoke main get_idle_time");
  EXPECT_TRUE(p->wait_for("headless reply get_idle_time ok", kPatience, mark)) << p->output();
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, SignalRequestsAnOrderlyExit) {
  auto p = primary();
  p->send("signal-exit");
  EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(ProgramTest, QuitEndsAnOpenFolderPicker) {
  // The picker is looked up in PATH; a fake that stays open until it is ended stands in for zenity.
  testsupport::TempDir bin;
  std::filesystem::create_symlink(VORNA_TOOLS_DIR "/fake_tool", bin / "zenity");
  const auto pid_file = bin / "zenity.pid";
  auto e = env();
  for (auto& v : e)
    if (v.starts_with("PATH=")) v.insert(5, bin.path().string() + ":");
  e.push_back("FAKE_TOOL_DELAY_MS=600000");
  e.push_back("FAKE_TOOL_PID_LOG=" + pid_file.string());
  auto p = primary_with(e);
  p->send("invoke main lan_pick_folder");
  pid_t picker = 0;
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return (picker = std::atoi(testsupport::read_file(pid_file).c_str())) > 0; }, std::chrono::seconds(20)))
      << p->output();

  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
  // Killed, the picker may take a moment to die and, no longer the program's, stay a zombie until its new
  // parent reaps it; one that was never ended runs on.
  auto running = [picker] {
    std::ifstream in("/proc/" + std::to_string(picker) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z' &&
           stat[name_end + 2] != 'X';
  };
  const bool left_over = !testsupport::wait_until([&] { return !running(); }, std::chrono::seconds(10));
  if (left_over) ::kill(picker, SIGKILL);
  EXPECT_FALSE(left_over) << "the picker outlived the program";
}

TEST_F(ProgramTest, MountPathWithNulIsRefusedAsMissing) {
  testsupport::TempDir share;
  std::filesystem::create_directory(share / "fp");
  auto p = primary();
  // Cut at the NUL, the path would name the folder fp, which exists.
  p->send(R"(invoke main lan_mount_folder {"path":")" + (share / "fp").string() + R"(\u0000/evil"})");
  EXPECT_TRUE(p->wait_for(R"(headless reply lan_mount_folder error "Selected folder does not exist on disk")"))
      << p->output();
  p->send("invoke main lan_list_mounted_folders");
  EXPECT_TRUE(p->wait_for("headless reply lan_list_mounted_folders ok []")) << p->output();
  EXPECT_EQ(p->output().find("lan-mounts-changed"), std::string::npos);
}

// Binds the fixed sign-in ports: holds the lock "ports_14251_14260".
TEST_F(ProgramTest, SignInCallbackReachesTheFrontEndAndBringsMainForward) {
  SKIP_WHEN_PORTS_TAKEN(testsupport::all_taken(testsupport::port_range(14251, 14260)));
  auto p = primary();
  p->send(R"(invoke main start_oauth_listener {"state":"st-1"})");
  const std::string started = "headless reply start_oauth_listener ok ";
  ASSERT_TRUE(p->wait_for(started)) << p->output();  // each trace line comes in one write
  const auto port =
      static_cast<std::uint16_t>(std::stoul(p->output().substr(p->output().find(started) + started.size())));
  EXPECT_GE(port, 14251);
  EXPECT_LE(port, 14260);
  const std::string reply =
      testsupport::http_exchange(port, "GET /callback?state=st-1&user_id=u HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(
      p->wait_for(R"(headless event main oauth-callback {"user_id":"u","secret":null,"error":null,"state":"st-1"})"))
      << p->output();
  ASSERT_TRUE(p->wait_for("headless op main set_focus")) << p->output();
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// The ids handed out from `from` on: "rid" fields, and the bare ids image commands answer.
std::vector<std::string> rids_since(const std::string& output, std::size_t from) {
  std::vector<std::string> out;
  for (const std::string key : {"\"rid\":", "plugin:image|new ok "})
    for (std::size_t at = output.find(key, from); at != std::string::npos; at = output.find(key, at + 1)) {
      std::size_t end = at + key.size();
      while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end]))) ++end;
      out.push_back(output.substr(at + key.size(), end - at - key.size()));
    }
  return out;
}

// How often `text` stands in the program's output from `from` on.
std::size_t count_from(const Program& p, const std::string& text, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t at = p.output().find(text, from); at != std::string::npos; at = p.output().find(text, at + 1)) ++n;
  return n;
}

// Waits until the program has answered a call sent behind everything sent so far.
void settle_from(Program& p, std::size_t from, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const std::size_t before = count_from(p, "headless reply get_idle_time ok", from);
  p.send("invoke main get_idle_time");
  ASSERT_TRUE(p.wait_until([&] { return count_from(p, "headless reply get_idle_time ok", from) > before; }, limit))
      << p.output().substr(from, 2000);
}

// A page making images, menu items and tray icons until every bound says no, then letting them go, twice:
// each refusal is a clear error, the program keeps answering, and the second round costs no more memory.
TEST_F(ProgramTest, PageObjectsAreBoundedAndMemoryStaysFlat) {
  auto p = primary();
  std::string pixels;
  for (int i = 0; i < 64 * 64 * 4; ++i) pixels += (i ? ",7" : "7");
  std::string million = "[1";
  for (int i = 1; i < 1'000'000; ++i) million += ",1";
  million += "]";
  auto count = [&](const std::string& text, std::size_t from) { return count_from(*p, text, from); };
  auto settle = [&](std::size_t from) { settle_from(*p, from); };
  auto round = [&] {
    const std::size_t mark = p->output().size();
    for (int i = 0; i < 10'050; ++i) p->send(R"(invoke main plugin:menu|new {"kind":"normal","text":"x"})");
    for (int i = 0; i < 20; ++i) p->send("invoke main plugin:tray|new {}");
    settle(mark);
    EXPECT_EQ(count("plugin:menu|new error \"too many objects", mark), 50u);
    EXPECT_EQ(count("plugin:tray|new error \"too many objects", mark), 20u);
    for (const auto& rid : rids_since(p->output(), mark))
      p->send("invoke main plugin:resources|close {\"rid\":" + rid + "}");
    settle(mark);
    const std::size_t trays = p->output().size();
    for (int i = 0; i < 20; ++i) p->send("invoke main plugin:tray|new {}");
    settle(trays);
    EXPECT_EQ(count("plugin:tray|new error \"too many tray icons: pages may make at most 16\"", trays), 4u);
    const std::size_t images = p->output().size();
    p->send("invoke main plugin:menu|new {}");
    settle(images);
    const std::string menu = rids_since(p->output(), images).at(0);
    for (int i = 0; i < 200; ++i)
      p->send(R"(invoke main plugin:image|new {"width":64,"height":64,"rgba":[)" + pixels + "]}");
    p->send(R"(invoke main plugin:image|new {"width":31623,"height":31623,"rgba":[]})");
    p->send(R"(invoke main plugin:menu|append {"rid":)" + menu + R"(,"items":)" + million + "}");
    settle(images);
    EXPECT_EQ(count("plugin:image|new error \"image of 31623 x 31623 pixels is too large", images), 1u);
    EXPECT_EQ(
        count("plugin:menu|append error \"invalid args `items` for command `append`: more than 1000 items\"", images),
        1u);
    for (const auto& rid : rids_since(p->output(), trays))
      p->send("invoke main plugin:resources|close {\"rid\":" + rid + "}");
    settle(images);
  };
  round();
  const long warm = rss_kib(p->pid());
  round();
  const long after = rss_kib(p->pid());
  ASSERT_GT(warm, 0);
  RecordProperty("rss_kib", std::to_string(warm) + " then " + std::to_string(after));
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in its quarantine (up to 256 MiB) before reusing it, so there a second
  // round costs new memory by design; the bounds above are checked in every build.
  EXPECT_LT(after, warm + 16 * 1024) << "kib after the first round " << warm << ", after the second " << after;
#endif
  p->send("invoke main plugin:app|name");
  EXPECT_TRUE(p->wait_for("headless reply plugin:app|name ok")) << p->output().substr(p->output().size() - 2000);
}

// Images whose decoding costs far more than their bytes (a million pixels decoded once per scan, 20,000 scans;
// 100,000 frames), from a file and in the call: the first refused before it is decoded, the second read up to
// its first frame, both off the main loop, which answers another call meanwhile.
TEST_F(ProgramTest, CostlyImagesAreRefusedOrCutShortWhileTheProgramAnswers) {
  auto p = primary();
  const auto jpeg = testsupport::progressive_jpeg(1024, 20'000);
  const auto gif = testsupport::many_frame_gif(100'000);
  auto file = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = home_.path() / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  };
  auto listed = [](const std::vector<std::uint8_t>& bytes) { return nlohmann::json(bytes).dump(); };
  const std::string refused = " error \"the jpeg image has more than 100 scans\"";
  struct Case {
    std::string line;
    std::string reply;
    bool timed;  // a short line: the answer to the next call is owed within a second
  } cases[] = {
      {R"(invoke main plugin:image|from_path {"path":")" + file("scans.jpg", jpeg) + "\"}",
       "headless reply plugin:image|from_path" + refused, true},
      {R"(invoke main plugin:image|from_path {"path":")" + file("frames.gif", gif) + "\"}",
       "headless reply plugin:image|from_path ok ", true},
      {R"(invoke main plugin:image|from_bytes {"bytes":)" + listed(jpeg) + "}",
       "headless reply plugin:image|from_bytes" + refused, false},
      {R"(invoke main plugin:image|from_bytes {"bytes":)" + listed(gif) + "}",
       "headless reply plugin:image|from_bytes ok ", false},
  };
  for (const auto& c : cases) {
    const std::size_t mark = p->output().size();
    p->send(c.line);
    p->send("invoke main plugin:app|name");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(p->wait_for("headless reply plugin:app|name ok", kPatience, mark)) << c.reply;
    if (c.timed) {
      EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1)) << c.reply;
    }
    ASSERT_TRUE(p->wait_for(c.reply, kPatience, mark)) << c.reply << "\n" << p->output().substr(mark, 2000);
    if (c.reply.ends_with(" ok ")) {
      const std::size_t at = p->output().find(c.reply, mark) + c.reply.size();
      const std::string rid = p->output().substr(at, p->output().find('\n', at) - at);
      const std::size_t asked = p->output().size();
      p->send("invoke main plugin:image|size {\"rid\":" + rid + "}");
      EXPECT_TRUE(p->wait_for(R"(headless reply plugin:image|size ok {"width":1,"height":1})", kPatience, asked))
          << rid;
    }
  }
}

// A page's notification records: 128 records of 8 MiB texts, 10,000 notifications of 16 KiB shown and closed,
// one listener name registered 200 times. Every call is answered, and the program holds nothing more for it.
// Under AddressSanitizer 8 records of 8 MiB: their number is there for the memory bound, which the sanitizer's
// quarantine keeps from being measured (below), and an instrumented parse of their gigabyte took minutes.
TEST_F(ProgramTest, NotificationRecordsAreBoundedAndMemoryStaysFlat) {
  auto p = primary();
  auto count = [&](const std::string& text, std::size_t from) { return count_from(*p, text, from); };
  auto settle = [&](std::size_t from) { settle_from(*p, from, std::chrono::seconds(120)); };
  const std::string huge(8 << 20, 'n');
  // The reader's and the parser's buffers grow once for a line this long; that is not what is measured.
  p->send(R"(invoke main plugin:app|name {"pad":")" + huge + "\"}");
  settle(0);
  const long before = rss_kib(p->pid());
  const std::size_t mark = p->output().size();
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kLongTexts = 4;
#else
  constexpr std::size_t kLongTexts = 64;
#endif
  for (std::size_t i = 0; i < kLongTexts; ++i) {
    const std::string text = huge + std::to_string(i);
    p->send(R"(invoke main plugin:notification|register_listener {"event":")" + text + "\"}");
    p->send(R"(invoke main plugin:notification|register_action_types {"types":[{"id":")" + text +
            R"(","actions":[]}]})");
  }
  settle(mark);
  EXPECT_EQ(count("headless reply plugin:notification|register_listener error \"invalid args `event` for command "
                  "`register_listener`: longer than 1024 bytes\"",
                  mark),
            kLongTexts);
  EXPECT_EQ(count("headless reply plugin:notification|register_action_types error \"invalid args `types` for command "
                  "`register_action_types`: longer than 16384 bytes\"",
                  mark),
            kLongTexts);
  const std::size_t notes = p->output().size();
  const std::string body(16 * 1024, 'b');
  for (int id = 1; id <= 10'000; ++id) {  // the headless service's ids count from 1
    p->send(R"(invoke main plugin:notification|notify {"title":"Focus done","body":")" + body + "\"}");
    p->send("invoke main plugin:notification|cancel {\"ids\":[" + std::to_string(id) + "]}");
  }
  for (int i = 0; i < 200; ++i)
    p->send(R"(invoke main plugin:notification|register_listener {"event":"actionPerformed"})");
  settle(notes);
  EXPECT_EQ(count("headless reply plugin:notification|notify ok ", notes), 10'000u);
  EXPECT_EQ(count("headless reply plugin:notification|cancel ok null", notes), 10'000u);
  EXPECT_EQ(count("headless reply plugin:notification|register_listener ok null", notes), 200u);
  EXPECT_EQ(count(" error ", notes), 0u) << p->output().substr(notes, 2000);
  p->send("invoke main plugin:notification|get_active");
  EXPECT_TRUE(p->wait_for("headless reply plugin:notification|get_active ok []", kPatience, notes));
  const long after = rss_kib(p->pid());
  ASSERT_GT(before, 0);
  RecordProperty("rss_kib", std::to_string(before) + " then " + std::to_string(after));
#if !defined(__SANITIZE_ADDRESS__)
  // The quarantine again (see above): there freed lines come back as new memory.
  EXPECT_LT(after, before + 128 * 1024) << "kib before the records " << before << ", after them " << after;
#endif
}

// A package manager renames new files over the running program's, and /proc/self/exe then reads "<path>
// (deleted)": the program at the path is what a restart starts and what the autostart entry names, and a
// restart that cannot start it fails while this copy goes on.
TEST_F(ProgramTest, AfterAnUpgradeRestartAndAutostartNameTheProgramAtItsPath) {
  testsupport::TempDir app, config;
  const std::filesystem::path exe = app / "vorna";
  const auto bin = std::filesystem::path(VORNA_PROGRAM).parent_path();
  auto install_ours = [&] {
    std::filesystem::copy_file(VORNA_PROGRAM, exe, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(bin / VORNA_APP_MODULE, app / VORNA_APP_MODULE,
                               std::filesystem::copy_options::overwrite_existing);
  };
  // What an upgrade renames over the executable: a new program that says how it was started.
  const std::filesystem::path started = app / "started";
  auto rename_over = [&](const std::string& text, std::filesystem::perms perms) {
    const std::filesystem::path next = app / ".vorna.next";
    std::ofstream(next) << text;
    std::filesystem::permissions(next, perms);
    std::filesystem::rename(next, exe);
  };
  auto environment = env();
  environment.push_back("XDG_CONFIG_HOME=" + config.path().string());
  install_ours();
  {
    Program p({"--from-test"}, environment, false, exe.string());
    p.send("invoke main get_idle_time");
    ASSERT_TRUE(p.wait_for("headless reply get_idle_time ok")) << p.output();
    rename_over("#!/bin/sh\necho \"$0 $*\" > '" + started.string() + "'\n", std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(p.pid()) + "/exe"), exe.string() + " (deleted)");
    p.send("invoke main plugin:autostart|enable");
    ASSERT_TRUE(p.wait_for("headless reply plugin:autostart|enable ok null")) << p.output();
    const std::string entry = testsupport::read_file(config / "autostart" / "com.vorna.app.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + exe.string() + "\"\n"), std::string::npos) << entry;
    p.send("invoke main plugin:process|restart");
    ASSERT_TRUE(p.wait_for("headless reply plugin:process|restart ok null")) << p.output();
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(testsupport::wait_until([&] {
      return testsupport::read_file(started) == exe.string() + " --from-test\n";
    })) << "the new program did not start: "
        << testsupport::read_file(started) << "\n"
        << p.output();
  }
  install_ours();
  {
    Program p({}, environment, false, exe.string());
    p.send("invoke main get_idle_time");
    ASSERT_TRUE(p.wait_for("headless reply get_idle_time ok")) << p.output();
    struct Case {
      const char* what;
      std::function<void()> upgrade;
      std::string why;
    };
    for (const Case& c : {Case{"nothing there", [&] { std::filesystem::remove(exe); }, "No such file or directory"},
                          Case{"not a program", [&] { rename_over("data", std::filesystem::perms::owner_read); },
                               "Permission denied"}}) {
      SCOPED_TRACE(c.what);
      c.upgrade();
      const std::size_t mark = p.output().size();
      p.send("invoke main plugin:process|restart");
      ASSERT_TRUE(p.wait_for("headless reply plugin:process|restart error \"cannot restart: cannot start " +
                                 exe.string() + ": " + c.why + "\"",
                             kPatience, mark))
          << p.output().substr(mark);
      p.send("invoke main get_idle_time");
      EXPECT_TRUE(p.wait_for("headless reply get_idle_time ok", kPatience, mark)) << "this copy goes on";
    }
    p.send("menu main quit");
    EXPECT_EQ(p.wait_exit(), 0);
  }
}

}  // namespace

TEST_F(ProgramTest, DesktopForcedWithoutADisplayEndsWithAnError) {
  std::vector<std::string> e;
  for (auto& v : env())
    if (!v.starts_with("VORNA_BACKEND=") && !v.starts_with("WAYLAND_DISPLAY=")) e.push_back(v);
  e.push_back("VORNA_BACKEND=gtk");
  Program p({}, e);
  EXPECT_EQ(p.wait_exit(), 101);
}

namespace {

// The start-at-login entry the running program writes, launched the way a desktop launches it: the copy it
// starts hands its command line to the running one, which prints it: the program's path and nothing else.
TEST_F(ProgramTest, AutostartEntryLaunchesThisProgramWithoutArguments) {
  if (std::system("command -v gio >/dev/null 2>&1") != 0) GTEST_SKIP() << "gio is not installed";
  testsupport::TempDir config;
  auto environment = env();
  environment.push_back("XDG_CONFIG_HOME=" + config.path().string());
  auto p = primary_with(environment);
  p->send("invoke main plugin:autostart|enable");
  ASSERT_TRUE(p->wait_for("headless reply plugin:autostart|enable ok null")) << p->output();
  const auto entry = config.path() / "autostart" / "com.vorna.app.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    EXPECT_EQ(std::system(("desktop-file-validate '" + entry.string() + "'").c_str()), 0);
  }
  std::string launch = "env -i";
  for (const auto& v : environment) launch += " '" + v + "'";
  launch += " PATH=/usr/bin:/bin gio launch '" + entry.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(launch.c_str()), 0);
  EXPECT_TRUE(p->wait_for("forwarding args: [\"" VORNA_PROGRAM "\"] (cwd: ")) << p->output();
  p->send("invoke main plugin:autostart|is_enabled");
  ASSERT_TRUE(p->wait_for("headless reply plugin:autostart|is_enabled ok true")) << p->output();
  p->send("invoke main plugin:autostart|disable");
  ASSERT_TRUE(p->wait_for("headless reply plugin:autostart|disable ok null")) << p->output();
  EXPECT_FALSE(std::filesystem::exists(entry));
  p->send("menu main quit");
  EXPECT_EQ(p->wait_exit(), 0);
}

}  // namespace

namespace {

// The console's template for each built-in command (dist/assets/commands.js): the object literal read as
// JSON (bare keys quoted, comments and trailing commas dropped).
std::map<std::string, nlohmann::json> console_templates() {
  app_lib::config::EmbeddedAssets assets(app_lib::config::embedded_asset_table());
  auto bytes = assets.get("/assets/commands.js");
  if (!bytes) return {};
  const std::string script(bytes->begin(), bytes->end());
  const std::string head = "export const BUILTIN_COMMANDS = {";
  const auto begin = script.find(head), end = script.find("\n};", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  std::string body = "{" + script.substr(begin + head.size(), end - begin - head.size()) + "}";
  body = std::regex_replace(body, std::regex("\n\\s*//[^\n]*"), "\n");
  body = std::regex_replace(body, std::regex("([{,]\\s*)([A-Za-z_][A-Za-z0-9_]*)\\s*:"), "$1\"$2\":");
  body = std::regex_replace(body, std::regex(",(\\s*[}\\]])"), "$1");
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  return parsed.get<std::map<std::string, nlohmann::json>>();
}

// Every built-in command the grants give "main", asked from "main" through the control channel of the real
// program (with every facility it registers), with the console's example arguments: none may answer that
// this platform cannot do it. Those that end or replace this copy are asked last of all, or not at all, and
// the updater's check and download are left out: they would ask the build's update host, a real name
// (tests/shell/updater_test.cpp asks a local server).
TEST_F(ProgramTest, NoGrantedCommandOfMainIsUnavailableHere) {
  app_lib::config::AppContext context = app_lib::config::generate_context(app_lib::config::embedded_asset_table());
  std::vector<std::string> keys;
  for (const auto& [key, grants] : context.authority.allowed())
    if (context.authority.find_matching_grants(key, "main", "main", app_lib::config::LocalCaller{}) &&
        key.starts_with("plugin:"))
      keys.push_back(key);
  ASSERT_EQ(keys.size(), 131u);
  const std::vector<std::string> left_out = {"plugin:process|exit",    "plugin:process|restart",
                                             "plugin:updater|install", "plugin:updater|download_and_install",
                                             "plugin:updater|check",   "plugin:updater|download"};
  const auto templates = console_templates();
  ASSERT_FALSE(templates.empty()) << "the console's templates could not be read";
  auto p = primary();
  for (const auto& key : keys) {
    if (std::find(left_out.begin(), left_out.end(), key) != left_out.end()) continue;
    SCOPED_TRACE(key);
    auto example = templates.find(key);
    ASSERT_NE(example, templates.end()) << "no console template";
    const std::size_t mark = p->output().size();
    p->send("invoke main " + key + " " + util::dump_json(example->second));
    const std::string reply = "headless reply " + key + " ";
    ASSERT_TRUE(p->wait_for(reply, kPatience, mark)) << p->output().substr(mark, 2000);
    const std::string after = p->output().substr(p->output().find(reply, mark));
    const std::string line = after.substr(0, after.find('\n'));
    EXPECT_EQ(line.find("not available on this platform"), std::string::npos) << line;
  }
  const std::size_t mark = p->output().size();
  p->send("invoke main get_idle_time");
  EXPECT_TRUE(p->wait_for("headless reply get_idle_time ok", kPatience, mark)) << p->output().substr(mark, 2000);
  p->send("invoke main plugin:process|exit {\"code\":0}");
  EXPECT_EQ(p->wait_exit(), 0);
}

}  // namespace
