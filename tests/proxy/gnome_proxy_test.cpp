// The GNOME backend against the real gsettings, on a private session bus with the dconf service and a
// private settings folder: the user's own settings are never read or written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/system_proxy.hpp"
#include "proxy/blocker.hpp"
#include "proxy/server.hpp"
#include "support/gnome_session.hpp"

namespace app_lib::proxy {
namespace {

class GnomeProxyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ready()) GTEST_SKIP() << session_.why();
    for (const auto& v : session_.variables()) env_.emplace_back(v.substr(0, v.find('=')), v.substr(v.find('=') + 1));
    gnome_ = std::make_shared<platform::GnomeProxySwitch>(
        runner_, platform::GnomeProxySettings{.resolvectl = (dir_ / "no-resolvectl").string(), .env = env_});
    install_system_proxy(gnome_);
  }
  std::string get(const std::string& schema, const std::string& key) { return session_.get(schema, key); }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    ASSERT_TRUE(session_.set(schema, key, value)) << schema << " " << key;
  }

  testsupport::GnomeSession session_;
  const std::filesystem::path& dir_ = session_.folder();
  std::vector<std::pair<std::string, std::string>> env_;
  std::shared_ptr<platform::PosixProcessRunner> runner_ = std::make_shared<platform::PosixProcessRunner>();
  std::shared_ptr<platform::GnomeProxySwitch> gnome_;
};

TEST_F(GnomeProxyTest, SwitchOnExitAndStaleResetOnTheRealSettings) {
  const std::string base = "org.gnome.system.proxy", http = base + ".http", https = base + ".https";
  const std::string default_ignore = get(base, "ignore-hosts");
  ASSERT_TRUE(gnome_->switch_on("127.0.0.1", 8899));
  EXPECT_EQ(get(base, "mode"), "'manual'");
  EXPECT_EQ(get(http, "host"), "'127.0.0.1'");
  EXPECT_EQ(get(http, "port"), "8899");
  EXPECT_EQ(get(https, "host"), "'127.0.0.1'");
  EXPECT_EQ(get(https, "port"), "8899");
  EXPECT_EQ(get(base, "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "dconf" / "user"));  // the private database

  // The exit switches the proxy off and leaves the server for the next start's stale check.
  switch_off_at_exit();
  EXPECT_EQ(get(base, "mode"), "'none'");
  EXPECT_EQ(get(http, "host"), "'127.0.0.1'");
  testing::internal::CaptureStdout();
  cleanup_stale_proxy();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Blocker] Detected stale Vorna proxy settings on startup. Cleaning up...\n");
  EXPECT_EQ(get(base, "mode"), "'none'");
  EXPECT_EQ(get(http, "host"), "''");
  EXPECT_EQ(get(https, "host"), "''");
  EXPECT_EQ(get(http, "port"), "0");
  EXPECT_EQ(get(base, "ignore-hosts"), default_ignore);
}

TEST_F(GnomeProxyTest, TheUsersOwnProxySurvivesTheExitAndTheStartUp) {
  const std::string base = "org.gnome.system.proxy", http = base + ".http";
  set(http, "host", "'proxy.corp.test'");
  set(http, "port", "3128");
  set(base, "mode", "'manual'");
  switch_off_at_exit();
  cleanup_stale_proxy();
  EXPECT_EQ(get(base, "mode"), "'manual'");
  EXPECT_EQ(get(http, "host"), "'proxy.corp.test'");
  EXPECT_EQ(get(http, "port"), "3128");
}

// GNOME's panel sets Automatic as the mode and the URL alone; the host and port of an earlier block stay.
TEST_F(GnomeProxyTest, AnAutomaticProxyWithItsUrlSurvivesTheStartTheExitAndAKill) {
  const std::string base = "org.gnome.system.proxy", http = base + ".http";
  ASSERT_TRUE(gnome_->switch_on("127.0.0.1", 8899));
  switch_off_at_exit();
  set(base, "mode", "'auto'");
  set(base, "autoconfig-url", "'http://wpad.corp.test/proxy.pac'");
  for (int start = 0; start < 2; ++start) {  // a start after a quit, and after a kill (no exit step ran)
    testing::internal::CaptureStdout();
    cleanup_stale_proxy();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(get(base, "mode"), "'auto'");
    EXPECT_EQ(get(base, "autoconfig-url"), "'http://wpad.corp.test/proxy.pac'");
    EXPECT_EQ(get(http, "host"), "''") << "our leftover goes";
    if (start == 0) switch_off_at_exit();
    EXPECT_EQ(get(base, "mode"), "'auto'");
  }
}

// gsettings on dconf without a reachable bus warns and exits 0; the switch reads the value back.
TEST_F(GnomeProxyTest, Port8899WritesWithoutAReachableBusAreErrors) {
  auto env = env_;
  for (auto& [k, v] : env)
    if (k == "DBUS_SESSION_BUS_ADDRESS") v = "unix:path=" + (dir_ / "no-bus").string();
  auto dead = std::make_shared<platform::GnomeProxySwitch>(
      runner_, platform::GnomeProxySettings{.resolvectl = (dir_ / "no-resolvectl").string(), .env = env});
  install_system_proxy(dead);
  auto on = block_hosts({"blocked.test"});
  ASSERT_FALSE(on);
  EXPECT_THAT(on.error(), testing::HasSubstr("the value was not stored"));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'none'");

  ASSERT_TRUE(gnome_->switch_on("127.0.0.1", 8899));  // through the live bus
  testing::internal::CaptureStdout();
  auto off = unblock_hosts();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(off);
  EXPECT_THAT(off.error(), testing::HasSubstr("gsettings set org.gnome.system.proxy mode: the value was not stored"));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  testing::internal::CaptureStderr();
  switch_off_at_exit();
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr("[Blocker] Could not switch the system proxy off: "));
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  PROXY_RUNNING.store(false);
  EXPECT_TRUE(wait_until_proxy_stopped(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace app_lib::proxy
