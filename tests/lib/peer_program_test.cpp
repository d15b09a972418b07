// Two copies of the program finding each other by their beacons, pairing by PIN and fetching shares and trees,
// all through their commands on the headless control channel: side by side on loopback with crossed beacon
// ports, and in two network namespaces of the test's own with the real beacon port and the limited broadcast;
// and beacons from sources that are no peer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"
#include "support/netns.hpp"
#include "support/single_instance_name.hpp"
#include "support/temp_dir.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::uint16_t free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One running copy and what it printed, read line by line as replies and events come.
class Copy {
 public:
  Copy(const std::vector<std::string>& argv, std::vector<std::string> env) : p_(argv, env) {}

  // The reply's value; a failed call ends the test with its error text.
  Json call(const std::string& command, const std::string& args = "{}") {
    auto [ok, value] = answer(command, args);
    if (!ok) ADD_FAILURE() << command << " failed: " << value.dump();
    return value;
  }
  // The error text of a call that must fail.
  std::string failure(const std::string& command, const std::string& args) {
    auto [ok, value] = answer(command, args);
    if (ok) ADD_FAILURE() << command << " succeeded: " << value.dump();
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  // The payload text of the next such event (after the last one taken).
  std::optional<std::string> event(const std::string& name, std::chrono::seconds limit = 30s) {
    const std::string marker = "headless event main " + name + " ";
    if (!p_.wait_for(marker, limit, events_seen_)) return std::nullopt;
    const std::string& out = p_.output();
    const std::size_t at = out.find(marker, events_seen_) + marker.size();
    const std::size_t end = out.find('\n', at);
    events_seen_ = end;
    return Json::parse(out.substr(at, end - at)).get<std::string>();
  }
  // Calls until the value satisfies `done`, as a front end would after "lan-peers-changed".
  template <class Done>
  Json call_until(const std::string& command, Done done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Json value;
    do {
      value = call(command);
      if (done(value)) return value;
      (void)event("lan-peers-changed", 2s);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << command << " never gave what was awaited; last: " << value.dump() << "\n" << p_.output();
    return value;
  }
  int quit() {
    p_.send_line("menu main quit");
    return p_.wait_exit();
  }
  const std::string& output() const { return p_.output(); }

 private:
  std::pair<bool, Json> answer(const std::string& command, const std::string& args) {
    p_.send_line("invoke main " + command + " " + args);
    const std::string marker = "headless reply " + command + " ";
    if (!p_.wait_for(marker, 30s, replies_seen_)) {
      ADD_FAILURE() << "no reply to " << command << ":\n" << p_.output();
      return {false, Json()};
    }
    const std::string& out = p_.output();
    const std::size_t at = out.find(marker, replies_seen_) + marker.size();
    const std::size_t end = out.find('\n', at);
    replies_seen_ = end;
    const std::string line = out.substr(at, end - at);
    const bool ok = line.starts_with("ok ");
    return {ok, Json::parse(line.substr(line.find(' ') + 1))};
  }

  testsupport::ChildProcess p_;
  std::size_t replies_seen_ = 0;
  std::size_t events_seen_ = 0;
};

std::vector<std::string> copy_env(const std::string& name, const testsupport::TempDir& runtime,
                                  const testsupport::TempDir& home, std::vector<std::string> lan) {
  std::vector<std::string> extra = {"XDG_RUNTIME_DIR=" + runtime.path().string(),
                                    "HOME=" + home.path().string(),
                                    "VORNA_HEADLESS_CONTROL=stdio",
                                    "VORNA_BACKEND=headless",
                                    "COMPUTERNAME=" + name,
                                    testsupport::single_instance_setting()};  // two copies, each the running one
  extra.insert(extra.end(), lan.begin(), lan.end());
  return testsupport::environment_without(
      {"XDG_RUNTIME_DIR", "HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
       "VORNA_BACKEND", "COMPUTERNAME", "VORNA_LAN_SERVER_PORT", "VORNA_LAN_BEACON_PORT",
       "VORNA_LAN_BEACON_TARGET_PORT", "VORNA_LAN_BROADCAST_ADDRESS", "VORNA_SINGLE_INSTANCE_NAME"},
      extra);
}

const Json* peer_named(const Json& list, const std::string& name) {
  for (const auto& p : list)
    if (p.value("deviceName", "") == name) return &p;
  return nullptr;
}

// `a` pairs with `b`, found at `b_address`, by the PIN that b shows its own user.
std::string pair(Copy& a, Copy& b, const std::string& b_address, std::uint16_t b_port, const std::string& b_id) {
  const std::string where = R"("hostIp":")" + b_address + R"(","port":)" + std::to_string(b_port);
  const Json asked = a.call("lan_request_pair", "{" + where + "}");
  EXPECT_EQ(asked.value("status", ""), "pending") << asked.dump();
  auto requested = b.event("lan-pairing-requested");
  EXPECT_TRUE(requested) << b.output();
  if (!requested) return "";
  const std::string pin = Json::parse(*requested).value("pin", "");
  EXPECT_EQ(a.failure("lan_verify_pair", "{" + where + R"(,"targetPeerId":")" + b_id + R"(","pin":"000000x"})"),
            R"(Verification failed with HTTP 401: {"error":"Invalid or expired PIN code"})");
  const Json verified =
      a.call("lan_verify_pair", "{" + where + R"(,"targetPeerId":")" + b_id + R"(","pin":" )" + pin + R"( "})");
  EXPECT_EQ(verified.value("status", ""), "approved") << verified.dump();
  EXPECT_TRUE(b.event("lan-peer-paired")) << b.output();
  return verified.value("token", "");
}

class PeerProgramTest : public testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
  testsupport::TempDir runtime_a_, home_a_, runtime_b_, home_b_, share_;
};

TEST_F(PeerProgramTest, TwoCopiesOnLoopbackFindPairAndFetch) {
  std::filesystem::create_directories(share_ / "Photos" / "2024");
  std::ofstream(share_ / "Photos" / "2024" / "a.jpg") << "jpeg";
  const std::string pa = std::to_string(free_udp_port()), pb = std::to_string(free_udp_port());
  auto lan = [](const std::string& listen, const std::string& target) {
    return std::vector<std::string>{"VORNA_LAN_BEACON_PORT=" + listen, "VORNA_LAN_BEACON_TARGET_PORT=" + target,
                                    "VORNA_LAN_BROADCAST_ADDRESS=127.255.255.255", "VORNA_LAN_SERVER_PORT=0"};
  };
  Copy a({VORNA_PROGRAM}, copy_env("Alpha", runtime_a_, home_a_, lan(pa, pb)));
  const Json info_a = a.call("lan_start_server");  // answered: b starts later than a, so their ids differ
  Copy b({VORNA_PROGRAM}, copy_env("Beta", runtime_b_, home_b_, lan(pb, pa)));
  const Json mounted = b.call("lan_mount_folder", R"({"path":")" + (share_ / "Photos").string() + R"("})");
  const Json info_b = b.call("lan_get_server_info");
  ASSERT_TRUE(info_b.value("isRunning", false)) << info_b.dump();  // the mount started b's server
  const std::uint16_t port_b = info_b["port"];
  const std::string id_b = info_b["peerId"];

  const Json found = a.call_until("lan_get_discovered_peers", [](const Json& l) { return peer_named(l, "Beta"); });
  const Json* beta = peer_named(found, "Beta");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(*beta, (Json{{"peerId", id_b},
                         {"deviceName", "Beta"},
                         {"hostIp", "127.0.0.1"},
                         {"port", port_b},
                         {"mountsCount", 1},
                         {"authMode", "pin"},
                         {"lastSeen", (*beta)["lastSeen"]},
                         {"isOnline", true},
                         {"isPaired", false}}));
  const Json back = b.call_until("lan_get_discovered_peers", [](const Json& l) { return peer_named(l, "Alpha"); });
  EXPECT_EQ((*peer_named(back, "Alpha"))["port"], info_a["port"]);

  const std::string where = R"("hostIp":"127.0.0.1","port":)" + std::to_string(port_b);
  EXPECT_EQ(a.failure("lan_fetch_peer_tree", "{" + where + R"(,"targetPeerId":")" + id_b + R"(","mountId":")" +
                                                 mounted["id"].get<std::string>() + R"("})"),
            "UNAUTHORIZED: Device not paired with host");
  const std::string token = pair(a, b, "127.0.0.1", port_b, id_b);
  EXPECT_TRUE(token.starts_with("vorna_tok_")) << token;
  const Json paired = a.call("lan_get_discovered_peers");
  ASSERT_NE(peer_named(paired, "Beta"), nullptr);
  EXPECT_EQ((*peer_named(paired, "Beta"))["isPaired"], true);

  const Json shares = a.call("lan_fetch_peer_mounts", "{" + where + R"(,"targetPeerId":")" + id_b + R"("})");
  EXPECT_EQ(shares, (Json::array({{{"id", mounted["id"]},
                                   {"label", "Photos"},
                                   {"fileCount", 1},
                                   {"totalSize", 4},
                                   {"mountedAt", mounted["mountedAt"]}}})));
  const Json tree = a.call("lan_fetch_peer_tree", "{" + where + R"(,"targetPeerId":")" + id_b + R"(","mountId":")" +
                                                      mounted["id"].get<std::string>() + R"("})");
  EXPECT_EQ(tree["root"]["children"][0]["path"], "2024");
  EXPECT_EQ(tree["root"]["children"][0]["children"][0]["path"], "2024/a.jpg");
  EXPECT_EQ(a.failure("lan_fetch_peer_mounts", R"({"hostIp":"127.0.0.1","port":1023})"),
            "Access denied: Connection to privileged port 1023 is blocked for security");

  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

TEST_F(PeerProgramTest, TwoCopiesInNamespacesFindAndPairOverTheLimitedBroadcast) {
  testsupport::NamespacePair ns("vorna-peer", "10.213.0.1/24", "10.213.0.2/24", /*default_routes=*/true);
  if (ns.refused()) GTEST_SKIP() << "no network namespace: " << ns.error();
  ASSERT_TRUE(ns.ready()) << ns.error();
  // The real beacon port and address, and the default server port, inside each namespace.
  Copy a(ns.in(0, {VORNA_PROGRAM}), copy_env("Alpha", runtime_a_, home_a_, {}));
  const Json info_a = a.call("lan_start_server");
  Copy b(ns.in(1, {VORNA_PROGRAM}), copy_env("Beta", runtime_b_, home_b_, {}));
  const Json info_b = b.call("lan_start_server");
  EXPECT_EQ(info_a["port"], 42880);
  EXPECT_EQ(info_b["port"], 42880);

  const Json found = a.call_until("lan_get_discovered_peers", [](const Json& l) { return peer_named(l, "Beta"); });
  EXPECT_EQ((*peer_named(found, "Beta"))["hostIp"], "10.213.0.2");
  EXPECT_EQ((*peer_named(found, "Beta"))["peerId"], info_b["peerId"]);
  const Json back = b.call_until("lan_get_discovered_peers", [](const Json& l) { return peer_named(l, "Alpha"); });
  EXPECT_EQ((*peer_named(back, "Alpha"))["hostIp"], "10.213.0.1");

  const std::string token = pair(a, b, "10.213.0.2", 42880, info_b["peerId"]);
  EXPECT_TRUE(token.starts_with("vorna_tok_")) << token;
  EXPECT_EQ(a.call("lan_fetch_peer_mounts", R"({"hostIp":"10.213.0.2","port":42880,"targetPeerId":")" +
                                                info_b["peerId"].get<std::string>() + R"("})"),
            Json::array());
  const Json paired = a.call("lan_get_discovered_peers");
  EXPECT_EQ((*peer_named(paired, "Beta"))["isPaired"], true);

  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

// Runs `work` on a thread of its own inside the named network namespace (the rest of the test stays outside).
bool in_namespace(const std::string& name, const std::function<bool()>& work) {
  bool ok = false;
  std::thread t([&] {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (entered) ok = work();
  });
  t.join();
  return ok;
}

std::string beacon_named(const std::string& id) {
  return R"({"type":"vorna_beacon","peerId":")" + id + R"(","name":")" + id +
         R"(","port":42880,"mounts":0,"auth":"pin","v":1})";
}

// The one interface of the calling thread's namespace other than loopback.
std::string network_interface() {
  std::string device;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return device;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if ((i->ifa_flags & IFF_LOOPBACK) == 0 && device.empty()) device = i->ifa_name;
  ::freeifaddrs(list);
  return device;
}

// One UDP datagram with a source address of our choosing, written whole (IP header included).
bool send_raw(const char* source, const char* destination, std::uint16_t port, const std::string& payload) {
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // Out of that interface, also once it has no address (and so no route) left.
  const std::string device = network_interface();
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
  std::string packet(sizeof(iphdr) + sizeof(udphdr), '\0');
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<std::uint16_t>(packet.size() + payload.size()));
  ::inet_pton(AF_INET, source, &ip->saddr);
  ::inet_pton(AF_INET, destination, &ip->daddr);
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
  udp->source = htons(40000);
  udp->dest = htons(port);
  udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip->daddr;
  packet += payload;  // may move the buffer: the headers are not looked at after this
  const bool sent = ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(packet.size());
  if (!sent) std::perror("raw send");
  ::close(fd);
  return sent;
}

// A limited broadcast out of the namespace's one network interface, sent while that interface has no address:
// the system gives it the source 0.0.0.0.
bool send_from_nowhere(std::uint16_t port, const std::string& payload) {
  const std::string device = network_interface();
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || device.empty()) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size()));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  const bool sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(payload.size());
  if (!sent) std::perror("send from 0.0.0.0");
  ::close(fd);
  return sent;
}

// Beacons from the network's broadcast address and from 0.0.0.0 reach the copy but list no peer: pairing with
// one would reach the copy's own machine, or every machine of the network.
TEST_F(PeerProgramTest, BeaconsFromBroadcastOrUnspecifiedSourcesListNoPeer) {
  testsupport::NamespacePair ns("vorna-src", "10.214.0.1/24", "10.214.0.2/24", /*default_routes=*/true);
  if (ns.refused()) GTEST_SKIP() << "no network namespace: " << ns.error();
  ASSERT_TRUE(ns.ready()) << ns.error();
  Copy b(ns.in(1, {VORNA_PROGRAM}), copy_env("Beta", runtime_b_, home_b_, {}));
  auto listed = [&](const std::string& id) { return [id](const Json& l) { return peer_named(l, id) != nullptr; }; };
  // The listener binds as discovery starts: send until the first real beacon shows.
  const auto end = std::chrono::steady_clock::now() + 20s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(in_namespace(ns.name(0), [] {
      return send_raw("10.214.0.255", "10.214.0.2", 42881, beacon_named("from-broadcast")) &&
             send_raw("10.214.0.1", "10.214.0.2", 42881, beacon_named("first-real"));
    }));
    seen = listed("first-real")(b.call("lan_get_discovered_peers"));
    if (!seen) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(seen) << b.output();

  ASSERT_EQ(testsupport::run_command(ns.in(0, {"ip", "addr", "flush", "scope", "global"})).exit_code, 0);
  ASSERT_TRUE(in_namespace(ns.name(0), [] {
    return send_from_nowhere(42881, beacon_named("from-nowhere")) &&
           send_raw("10.214.0.1", "255.255.255.255", 42881, beacon_named("second-real"));
  }));
  const Json peers = b.call_until("lan_get_discovered_peers", listed("second-real"));
  EXPECT_EQ((*peer_named(peers, "second-real"))["hostIp"], "10.214.0.1");
  EXPECT_EQ(peers.size(), 2u) << peers.dump();  // the two real ones only
  EXPECT_FALSE(peer_named(peers, "from-broadcast")) << peers.dump();
  EXPECT_FALSE(peer_named(peers, "from-nowhere")) << peers.dump();
  EXPECT_EQ(b.quit(), 0);
}

}  // namespace
