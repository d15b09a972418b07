// The block list, the host filter and the commands, with a recording system proxy backend. Tests whose
// name holds Port8899 bind the proxy's fixed port (a CTest resource lock keeps them apart; they skip when another
// program holds it).
#include "proxy/blocker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <filesystem>

#include "proxy/server.hpp"
#include "support/fixed_ports.hpp"
#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace app_lib::proxy {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// A name matches when it equals the entry or ends with "." plus the entry, so badexample.com does
// not match. Case is folded for ASCII letters only, which is why BÜCHER does not match bücher. A
// single trailing dot is dropped on either side, but two are not. "." matches nothing, and neither
// does an empty name.
TEST(HostMatching, NamesAndSubdomainsOfAnEntry) {
  struct Case {
    const char* name;
    const char* entry;
    bool blocked;
  } cases[] = {
      {"example.com", "example.com", true},
      {"sub.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com.evil.test", "example.com", false},
      {"example.co", "example.com", false},
      // Host names have no case, and a trailing dot names the same host.
      {"Example.com", "example.com", true},
      {"sub.EXAMPLE.COM", "Example.Com", true},
      {"example.com.", "example.com", true},
      {"sub.example.com.", "example.com.", true},
      {"example.com..", "example.com", false},
      {"bücher.example", "bücher.example", true},
      {"BÜCHER.example", "bücher.example", false},
      {"anything", ".", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_matches_entry(c.name, c.entry), c.blocked) << c.name << " / " << c.entry;
}

// Dropped: empty names, names with blanks or tabs, wildcards, ports, schemes, slashes, underscores
// and invalid bytes. Kept: the rest, in the order sent, with their case, and with duplicates.
TEST(FilterSafeHosts, KeepsPlainNamesInOrderAsSent) {
  const std::vector<std::string> in = {
      "Example.COM",        "",         " example.com", "example.com ",   "*.example.com", "example.com:443",
      "http://example.com", "a/b",      "ex ample.com", "bücher.example", "١٢٣.example",   "Ⅻ.test",
      "tab\t.test",         "dup.test", "dup.test",     "a_b.test",       "\xff.test"};
  EXPECT_THAT(filter_safe_hosts(in),
              ElementsAre("Example.COM", "bücher.example", "١٢٣.example", "Ⅻ.test", "dup.test", "dup.test"));
}

TEST(EntryForm, NamesInALabelsAndAddressesInTheirStandardText) {
  struct Case {
    const char* entry;
    const char* form;  // "" when refused
    bool address;
  } cases[] = {
      {"bücher.test", "xn--bcher-kva.test", false},
      {"BÜCHER.Test.", "xn--bcher-kva.test", false},
      {"XN--BCHER-KVA.test", "xn--bcher-kva.test", false},
      {"Example.COM", "example.com", false},
      {"Ⅻ.test", "xii.test", false},
      {"-lead.test", "-lead.test", false},  // hyphens as browsers
      {"xn--zz.test", "", false},
      {"١٢٣.example", "", false},  // no A-label; bidi
      {"a..b", "", false},
      {".", "", false},
      {"198.51.100.2", "198.51.100.2", true},
      {"198.51.100.2.", "198.51.100.2", true},
      {"3325256706", "198.51.100.2", true},
      {"0xc6.0x33.0x64.0x2", "198.51.100.2", true},
      {"198.51.25602", "198.51.100.2", true},
      {"198.3367938", "198.51.100.2", true},
      {"0306.063.0144.02", "198.51.100.2", true},
      {"0xC6336402", "198.51.100.2", true},
      // Not addresses, so names: a part too large, five parts, a digit its base has not, a hex part without 0x.
      {"256.1.1.1", "256.1.1.1", false},
      {"1.2.3.4.5", "1.2.3.4.5", false},
      {"08.1.1.1", "08.1.1.1", false},
      {"1.2.3.c6", "1.2.3.c6", false},
      {"4294967296", "4294967296", false},
  };
  for (const auto& c : cases) {
    auto form = entry_form(c.entry);
    // An empty expected form marks an entry that must be refused.
    if (*c.form == '\0') {
      EXPECT_FALSE(form) << c.entry << " -> " << (form ? form->text : "");
      continue;
    }
    ASSERT_TRUE(form) << c.entry << ": " << form.error();
    EXPECT_EQ(form->text, c.form) << c.entry;
    EXPECT_EQ(form->address, c.address) << c.entry;
  }
  EXPECT_EQ(entry_form("xn--zz.test").error(), "an xn-- label that is no valid A-label");
  // IPv6 literals (a request's, in brackets): IPv4-mapped ones are their IPv4 address.
  EXPECT_EQ(address_form("[::ffff:c633:6402]"), "198.51.100.2");
  EXPECT_EQ(address_form("[::FFFF:198.51.100.2]"), "198.51.100.2");
  EXPECT_EQ(address_form("[2001:DB8:0::1]"), "[2001:db8::1]");
  EXPECT_EQ(address_form("[::c633:6402]"), "[::198.51.100.2]");  // IPv4-compatible: another address
  EXPECT_EQ(address_form("[nope]"), std::nullopt);
  EXPECT_EQ(address_form("::1"), std::nullopt);
  // A request's name that has no form is compared as it came.
  EXPECT_EQ(request_form("X\x1b.Other.Test.").text, "x\x1b.other.test");
}

TEST(EscapeForConsole, ControlsAndBackslashesCannotReachTheTerminal) {
  EXPECT_EQ(escape_for_console("a\x1b[31mb\r\nc\\d\x7f"), "a\\x1b[31mb\\x0d\\x0ac\\\\d\\x7f");
  EXPECT_EQ(escape_for_console("x\xc2\x9b"
                               "1m"),
            "x\\u009b1m");
  EXPECT_EQ(escape_for_console("bücher.example:443"), "bücher.example:443");
}

// Records what the commands ask of the system proxy and answers from its fields.
class RecordingSwitch final : public platform::SystemProxySwitch {
 public:
  std::string_view name() const override { return "recording"; }
  // Logs the call first, so a failing switch still shows up in calls. It fails when
  // switch_on_error is non-empty.
  std::expected<void, std::string> switch_on(std::string_view host, std::uint16_t port) override {
    calls.push_back("switch_on " + std::string(host) + ":" + std::to_string(port));
    if (!switch_on_error.empty()) return std::unexpected(switch_on_error);
    return {};
  }
  // Returns the list of failures; an empty list means the reset worked.
  std::vector<std::string> reset(std::string_view host, std::uint16_t port) override {
    calls.push_back("reset " + std::string(host) + ":" + std::to_string(port));
    return reset_failures;
  }
  // Answers with server_value, which starts as an empty string, i.e. no proxy set.
  std::expected<std::string, std::string> server() override {
    calls.push_back("server");
    return server_value;
  }
  std::expected<void, std::string> switch_off(std::string_view host, std::uint16_t port) override {
    calls.push_back("switch_off " + std::string(host) + ":" + std::to_string(port));
    if (!switch_off_error.empty()) return std::unexpected(switch_off_error);
    return {};
  }
  // Every backend call, in order, as "method host:port" or "server", so tests can check both order
  // and count.
  std::vector<std::string> calls;
  std::string switch_on_error, switch_off_error;
  std::vector<std::string> reset_failures;
  // Either the current proxy string or an error, as cleanup_stale_proxy will see it.
  std::expected<std::string, std::string> server_value = std::string();
};

class BlockerTest : public testing::Test {
 protected:
  // Only tests whose names hold Port8899 bind the port, so only they skip when it is taken. Every
  // test installs a fresh recorder, so calls starts empty.
  void SetUp() override {
    if (testsupport::test_name_holds("Port8899")) {
      SKIP_WHEN_PORTS_TAKEN(testsupport::taken_port({kProxyPort}));
    }
    backend_ = std::make_shared<RecordingSwitch>();
    install_system_proxy(backend_);
  }
  // Clearing the flag and the list stops any proxy a test started. Waiting up to 20 s for it to
  // stop frees the port before the next test binds it.
  void TearDown() override {
    PROXY_RUNNING.store(false);
    BLOCKED_HOSTS().clear();
    EXPECT_TRUE(wait_until_proxy_stopped(std::chrono::seconds(20)));
  }
  std::shared_ptr<RecordingSwitch> backend_;
};

// No safe host still returns success, but leaves the previous list, the proxy and the backend
// untouched, after printing the count it received.
TEST_F(BlockerTest, NoSafeHostChangesNothing) {
  BLOCKED_HOSTS().replace({"kept.test"});
  testing::internal::CaptureStdout();
  EXPECT_TRUE(block_hosts({"*.example.com", " example.com", "example.com:443"}));
  EXPECT_TRUE(block_hosts({}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Blocker] block_hosts called with 3 hosts\n[Blocker] No safe hosts to block. Aborting.\n"
            "[Blocker] block_hosts called with 0 hosts\n[Blocker] No safe hosts to block. Aborting.\n");
  EXPECT_THAT(BLOCKED_HOSTS().entries(), ElementsAre("kept.test"));
  EXPECT_FALSE(PROXY_RUNNING.load());
  EXPECT_TRUE(backend_->calls.empty());
}

TEST_F(BlockerTest, Port8899BlockUnblockAndBlockAgainAtOnce) {
  // The bad host is dropped while the duplicate stays. Each block_hosts switches the system proxy
  // on, even while the proxy is already running.
  ASSERT_TRUE(block_hosts({"a.test", "bad host", "a.test"}));
  EXPECT_TRUE(PROXY_RUNNING.load());
  EXPECT_THAT(BLOCKED_HOSTS().entries(), ElementsAre("a.test", "a.test"));
  ASSERT_TRUE(block_hosts({"b.test"}));  // the running proxy stays
  EXPECT_THAT(BLOCKED_HOSTS().entries(), ElementsAre("b.test"));
  EXPECT_TRUE(unblock_hosts());
  EXPECT_FALSE(PROXY_RUNNING.load());
  EXPECT_TRUE(BLOCKED_HOSTS().entries().empty());
  // The stopping proxy still holds the port for up to 500 ms; the start waits for it.
  auto again = block_hosts({"c.test"});
  // The restart waits for the stopping listener to release the port instead of failing to bind.
  EXPECT_TRUE(again) << again.error();
  EXPECT_THAT(backend_->calls, ElementsAre("switch_on 127.0.0.1:8899", "switch_on 127.0.0.1:8899",
                                           "reset 127.0.0.1:8899", "switch_on 127.0.0.1:8899"));
}

TEST_F(BlockerTest, Port8899EntriesAreKeptInTheirComparedFormAndOnesWithoutNoneAreRefused) {
  testing::internal::CaptureStdout();
  // Kept entries are stored in their entry_form text: bücher.test becomes its A-label and
  // 3325256706 its dotted address. A refused entry is printed with its reason, and the entry with
  // a blank is dropped without a reason line.
  ASSERT_TRUE(block_hosts({"bücher.test", "xn--zz.test", "3325256706", "bad host", "Example.com"}));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::StartsWith("[Blocker] block_hosts called with 5 hosts\n"
                                  "[Blocker] Not blocking \"xn--zz.test\": it holds an xn-- label that is no valid "
                                  "A-label\n"
                                  "[Blocker] Blocking 3 hosts: xn--bcher-kva.test, 198.51.100.2, example.com\n"));
  EXPECT_THAT(BLOCKED_HOSTS().entries(), ElementsAre("xn--bcher-kva.test", "198.51.100.2", "example.com"));
  testing::internal::CaptureStdout();
  // When every entry is refused, nothing is replaced, so the previous list stays in force.
  ASSERT_TRUE(block_hosts({"١٢٣.example"}));  // nothing left: the list stays as it was
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("No safe hosts to block. Aborting.\n"));
  EXPECT_THAT(BLOCKED_HOSTS().entries(), ElementsAre("xn--bcher-kva.test", "198.51.100.2", "example.com"));
}

// A failed switch_on is followed by a reset, and then the proxy stops and the list clears. The
// switch error becomes the result, while a reset failure is only printed.
TEST_F(BlockerTest, Port8899AFailedSwitchIsTheErrorAndNothingStaysHalfOn) {
  backend_->switch_on_error = "reg add ProxyServer: exited with code 1";
  backend_->reset_failures = {"reg add ProxyEnable: timed out"};
  testing::internal::CaptureStdout();
  auto r = block_hosts({"a.test"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not set the system proxy: reg add ProxyServer: exited with code 1");
  EXPECT_THAT(backend_->calls, ElementsAre("switch_on 127.0.0.1:8899", "reset 127.0.0.1:8899"));
  EXPECT_FALSE(PROXY_RUNNING.load());
  EXPECT_TRUE(BLOCKED_HOSTS().entries().empty());
  EXPECT_THAT(out, HasSubstr("[Blocker] Could not reset the system proxy: reg add ProxyEnable: timed out\n"));
}

// A reset that did not take is not reported as done: the system proxy may still point at a stopped proxy.
TEST_F(BlockerTest, AFailedResetIsUnblocksError) {
  // Every reset failure is joined with "; " into unblock's error. The proxy is stopped and the
  // list cleared all the same.
  backend_->reset_failures = {"gsettings set org.gnome.system.proxy mode: the value was not stored (it reads 'manual')",
                              "gsettings set org.gnome.system.proxy.http host: timed out"};
  PROXY_RUNNING.store(true);
  BLOCKED_HOSTS().replace({"a.test"});
  testing::internal::CaptureStdout();
  auto r = unblock_hosts();
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Could not reset the system proxy: gsettings set org.gnome.system.proxy mode: the value was "
            "not stored (it reads 'manual'); gsettings set org.gnome.system.proxy.http host: timed out");
  EXPECT_FALSE(PROXY_RUNNING.load());
  EXPECT_TRUE(BLOCKED_HOSTS().entries().empty());
  EXPECT_THAT(out, HasSubstr("[Blocker] Could not reset the system proxy: gsettings set org.gnome.system.proxy.http "
                             "host: timed out\n"));
}

TEST_F(BlockerTest, Port8899ATakenPortIsTheErrorAndTheSystemProxyIsNotTouched) {
  util::UniqueFd holder(::socket(AF_INET, SOCK_STREAM, 0));
  // Earlier tests' connections may linger on the port in TIME_WAIT; a listener holds it all the same.
  const int on = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Binding the loopback port directly makes the proxy's bind fail with EADDRINUSE.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kProxyPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  auto r = block_hosts({"a.test"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not bind to proxy port 8899: Address already in use");
  // The list has already been replaced when binding fails, but no backend call is made, so the
  // system proxy is not left pointing at a port this program does not serve.
  EXPECT_THAT(BLOCKED_HOSTS().entries(), ElementsAre("a.test"));
  EXPECT_FALSE(PROXY_RUNNING.load());
  EXPECT_TRUE(backend_->calls.empty());
}

TEST_F(BlockerTest, Port8899NoBackendStillRunsTheProxyAndSaysSo) {
  // The reason given with NoProxySwitch is printed after the listening address, and the proxy
  // still runs.
  install_system_proxy(std::make_shared<platform::NoProxySwitch>(), "the GNOME proxy settings are not available");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(block_hosts({"a.test"}));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("[Blocker] Proxy listening on 127.0.0.1:8899; the system proxy was not changed (the GNOME "
                        "proxy settings are not available)\n"));
  EXPECT_TRUE(PROXY_RUNNING.load());
}

TEST_F(BlockerTest, StaleCheckResetsOnlyOurExactValue) {
  struct Case {
    std::expected<std::string, std::string> server;
    bool stale;
  } cases[] = {
      {std::string("127.0.0.1:8899"), true},
      {std::string(""), false},
      {std::string("10.0.0.5:3128"), false},
      {std::string("127.0.0.1:88990"), false},
      {std::string("http=127.0.0.1:8899;https=127.0.0.1:8899"), false},
      {std::unexpected(std::string("failed to start reg: No such file or directory")), false},
  };
  for (const auto& c : cases) {
    backend_->calls.clear();
    backend_->server_value = c.server;
    testing::internal::CaptureStdout();
    cleanup_stale_proxy();
    const std::string out = testing::internal::GetCapturedStdout();
    if (c.stale) {
      EXPECT_THAT(backend_->calls, ElementsAre("server", "reset 127.0.0.1:8899"));
      EXPECT_EQ(out, "[Blocker] Detected stale Vorna proxy settings on startup. Cleaning up...\n");
    } else {
      EXPECT_THAT(backend_->calls, ElementsAre("server")) << (c.server ? *c.server : c.server.error());
      EXPECT_EQ(out, "");
    }
  }
}

// switch_off_at_exit clears PROXY_RUNNING and asks for switch_off. A failure goes to stderr with a
// note that the next start resets it, and does not go to stdout.
TEST_F(BlockerTest, ExitAsksTheBackendToSwitchOurProxyOffAndSaysWhenItCannot) {
  PROXY_RUNNING.store(true);
  switch_off_at_exit();
  EXPECT_FALSE(PROXY_RUNNING.load());
  EXPECT_THAT(backend_->calls, ElementsAre("switch_off 127.0.0.1:8899"));
  backend_->switch_off_error =
      "gsettings set org.gnome.system.proxy mode: the value was not stored (it reads 'manual')";
  testing::internal::CaptureStderr();
  switch_off_at_exit();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Blocker] Could not switch the system proxy off: gsettings set org.gnome.system.proxy mode: the value "
            "was not stored (it reads 'manual'). It may still point at 127.0.0.1:8899; the next start sets it back.\n");
}

// Another copy (in another network namespace, with a single-instance name of its own) that serves the proxy
// holds the lock: neither this copy's start-up check nor its exit step switches that copy's blocking off.
class LiveCopyLockTest : public BlockerTest {
 protected:
  // Each test gets its own lock path in its temp directory. Setting server to the exact proxy
  // value makes the stale check want to reset it unless the lock says a copy is alive.
  void SetUp() override {
    BlockerTest::SetUp();
    set_live_copy_lock(lock_path());
    backend_->server_value = std::string("127.0.0.1:8899");
  }
  // The lock path is cleared before the base teardown, so later tests run without one.
  void TearDown() override {
    set_live_copy_lock({});
    BlockerTest::TearDown();
  }
  std::filesystem::path lock_path() const { return dir_.path() / "com.vorna.test.site-blocker.lock"; }
  // What another process holding the lock looks like: a shared flock on a descriptor of its own.
  util::UniqueFd other_copy() {
    // A shared non-blocking lock on its own descriptor, which makes any exclusive probe fail while
    // it is held.
    util::UniqueFd fd(::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(fd.get(), LOCK_SH | LOCK_NB), 0);
    return fd;
  }
  testsupport::TempDir dir_;
};

TEST_F(LiveCopyLockTest, ALiveCopysProxyIsLeftAlone) {
  {
    auto other = other_copy();
    testing::internal::CaptureStdout();
    cleanup_stale_proxy();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Blocker] The system proxy points at 127.0.0.1:8899, which a running copy serves; left as it is.\n");
    switch_off_at_exit();
    // Neither call touched the backend beyond reading the server value. With a live holder, the
    // exit step leaves switching off to that copy.
    EXPECT_THAT(backend_->calls, ElementsAre("server"));
  }
  // Once that copy has ended (the kernel drops its lock however it ends), the value is a leftover again.
  testing::internal::CaptureStdout();
  cleanup_stale_proxy();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Blocker] Detected stale Vorna proxy settings on startup. Cleaning up...\n");
  switch_off_at_exit();
  // Once the other descriptor is closed, the stale check resets the proxy, the exit step switches
  // it off again, and the leftover lock file is removed.
  EXPECT_THAT(backend_->calls, ElementsAre("server", "server", "reset 127.0.0.1:8899", "switch_off 127.0.0.1:8899"));
  EXPECT_FALSE(std::filesystem::exists(lock_path())) << "the file that copy left is removed";
}

TEST_F(LiveCopyLockTest, Port8899ThisCopyHoldsTheLockWhileItsProxyIsSwitchedOn) {
  // The file is opened without O_CREAT, so a missing file counts as not held. It is held when an
  // exclusive flock cannot be taken.
  auto held = [&] {
    util::UniqueFd fd(::open(lock_path().c_str(), O_RDWR | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  ASSERT_TRUE(block_hosts({"a.test"}));
  EXPECT_TRUE(held()) << "held while blocking";
  EXPECT_TRUE(unblock_hosts());
  EXPECT_FALSE(std::filesystem::exists(lock_path())) << "the last holder removes it";
  ASSERT_TRUE(block_hosts({"a.test"}));
  {
    auto other = other_copy();  // two copies block at once: the one that ends first leaves it to the other
    // With another holder, the exit step makes no switch_off call and leaves that copy's lock in
    // place.
    switch_off_at_exit();
    EXPECT_TRUE(held()) << "the other copy's";
  }
  EXPECT_THAT(backend_->calls,
              ElementsAre("switch_on 127.0.0.1:8899", "reset 127.0.0.1:8899", "switch_on 127.0.0.1:8899"));
  EXPECT_FALSE(held());
  backend_->switch_on_error = "gsettings set org.gnome.system.proxy.http host: timed out";
  // A failed switch_on releases this copy's lock and removes the lock file.
  EXPECT_FALSE(block_hosts({"a.test"}));
  EXPECT_FALSE(held()) << "a failed switch holds nothing";
  EXPECT_FALSE(std::filesystem::exists(lock_path()));
}

}  // namespace
}  // namespace app_lib::proxy
