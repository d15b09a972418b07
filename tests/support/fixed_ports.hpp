#pragma once
// The program's fixed ports (8899, 14251-14260, 42880-42890 TCP, 42881 UDP) may be held by a copy the user runs,
// or by any other program. A test that needs one checks first and skips, naming the port, instead of failing
// for a reason that is not the code's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The ports first..last.
std::vector<std::uint16_t> port_range(std::uint16_t first, std::uint16_t last);

// Why a test that needs every one of these ports cannot run here ("port 8899 (TCP) is in use on this
// machine"), or empty when each can be bound on every interface right now.
std::string taken_port(const std::vector<std::uint16_t>& tcp, const std::vector<std::uint16_t>& udp = {});

// Why a test that needs at least one of these TCP ports cannot run here, or empty.
std::string all_taken(const std::vector<std::uint16_t>& tcp);

// Whether the running test's name holds `part`: the names that take a CTest resource lock on a fixed port.
inline bool test_name_holds(const char* part) {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return info && std::string(info->name()).find(part) != std::string::npos;
}

}  // namespace testsupport

// Skips the running test when the check (one of the calls above) gives a reason. Only in a test's body or its
// SetUp: a skip ends the function it is written in.
#define SKIP_WHEN_PORTS_TAKEN(check)                                            \
  if (const std::string vorna_port_taken = (check); vorna_port_taken.empty()) { \
  } else GTEST_SKIP() << vorna_port_taken
