// The locker settings a process takes from its environment.
#include "lan_storage/environment.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace app_lib::lan_storage;

// Builds options from a map in place of the real environment: the lookup returns the stored
// value's c_str, or nullptr for a name the map lacks. The pointers stay valid because `env`
// outlives the call.
LanLockerOptions from(const std::map<std::string, std::string>& env, std::vector<std::string>* problems = nullptr) {
  return locker_options_from_environment(
      [&env](const char* name) -> const char* {
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      problems);
}

TEST(LockerEnvironment, DefaultsAndSettings) {
  // With an empty map every field below must come out at its default; the beacon listens on and
  // targets the same port, 42881.
  const LanLockerOptions none = from({});
  EXPECT_EQ(none.server.default_port, 42880);
  EXPECT_EQ(none.discovery.listen_port, 42881);
  EXPECT_EQ(none.discovery.target_port, 42881);
  EXPECT_EQ(none.discovery.broadcast_address, "255.255.255.255");
  EXPECT_EQ(none.peer_client.connect_limit, std::chrono::seconds(4));
  EXPECT_EQ(none.peer_client.read_limit, std::chrono::seconds(6));
  // The defaults every other test replaces.
  EXPECT_EQ(none.server.keepalive_period, std::chrono::seconds(15));
  EXPECT_FALSE(none.server.keepalive_schedule);
  EXPECT_EQ(none.server.max_connections, 512u);
  EXPECT_EQ(none.server.max_tree_walks, 4u);
  EXPECT_EQ(none.server.read_time_limit, std::chrono::seconds(5));
  EXPECT_EQ(none.discovery.cycle, std::chrono::seconds(4));

  std::vector<std::string> problems;
  // Port 0 is a value the reader accepts and keeps as 0, rather than falling back to 42880. With
  // four readable values the problems list must stay empty.
  const LanLockerOptions set = from({{"VORNA_LAN_SERVER_PORT", "0"},
                                     {"VORNA_LAN_BEACON_PORT", "50001"},
                                     {"VORNA_LAN_BEACON_TARGET_PORT", "50002"},
                                     {"VORNA_LAN_BROADCAST_ADDRESS", "127.255.255.255"}},
                                    &problems);
  EXPECT_EQ(set.server.default_port, 0);
  EXPECT_EQ(set.discovery.listen_port, 50001);
  EXPECT_EQ(set.discovery.target_port, 50002);
  EXPECT_EQ(set.discovery.broadcast_address, "127.255.255.255");
  EXPECT_TRUE(problems.empty());
}

TEST(LockerEnvironment, UnreadableValuesKeepTheDefaultAndAreReported) {
  std::vector<std::string> problems;
  // Each value is unreadable for a different reason: 65536 is one past the highest port, the empty
  // string and -1 are no port at all, and a host name is not an IPv4 address. Every field must
  // keep the default seen in DefaultsAndSettings.
  const LanLockerOptions bad = from({{"VORNA_LAN_SERVER_PORT", "65536"},
                                     {"VORNA_LAN_BEACON_PORT", ""},
                                     {"VORNA_LAN_BEACON_TARGET_PORT", "-1"},
                                     {"VORNA_LAN_BROADCAST_ADDRESS", "broadcast.lan"}},
                                    &problems);
  EXPECT_EQ(bad.server.default_port, 42880);
  EXPECT_EQ(bad.discovery.listen_port, 42881);
  EXPECT_EQ(bad.discovery.target_port, 42881);
  EXPECT_EQ(bad.discovery.broadcast_address, "255.255.255.255");
  // Vector equality makes order part of the check: one message per ignored variable, in this
  // order, quoting the raw value (the empty one as "") and naming the rule it broke.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "ignoring VORNA_LAN_SERVER_PORT=\"65536\": not a port from 0 to 65535",
                          "ignoring VORNA_LAN_BEACON_PORT=\"\": not a port from 0 to 65535",
                          "ignoring VORNA_LAN_BEACON_TARGET_PORT=\"-1\": not a port from 0 to 65535",
                          "ignoring VORNA_LAN_BROADCAST_ADDRESS=\"broadcast.lan\": not an IPv4 address",
                      }));
}

}  // namespace
