// The beacon's writer, its strict reader and the listener's acceptance tests, as tables.
#include "lan_storage/peers/beacon.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace app_lib::lan_storage;

// A beacon with every member set. The name holds an apostrophe, double quotes and a backslash, so
// writing it must escape some characters, and reading it back must undo exactly that escaping.
UdpBeaconPacket sample() {
  return UdpBeaconPacket{.type = "vorna_beacon",
                         .peerId = "vorna-1700000000123",
                         .name = "Ann's \"Studio\"\\PC",
                         .port = 42880,
                         .mounts = 3,
                         .auth = "pin",
                         .v = 1};
}

// Beacon text with fixed type, peerId and name. The given members are pasted after the comma and
// before the closing brace, so `member` must start with a key and must not end with a comma.
std::string with(std::string_view member) {
  return R"({"type":"vorna_beacon","peerId":"vorna-1","name":"Lab",)" + std::string(member) + "}";
}

TEST(Beacon, WrittenCompactInKeyOrderAndReadBack) {
  // The members come out without spaces, in the order the struct declares them. Only the quotes
  // and the backslash in the name are escaped.
  const std::string text = write_beacon(sample());
  EXPECT_EQ(text, R"({"type":"vorna_beacon","peerId":"vorna-1700000000123","name":"Ann's \"Studio\"\\PC",)"
                  R"("port":42880,"mounts":3,"auth":"pin","v":1})");
  EXPECT_EQ(read_beacon(text).value(), sample());
  UdpBeaconPacket tab = sample();
  tab.name = "a\tb\x01\xc3\xa9";
  EXPECT_NE(write_beacon(tab).find(R"("name":"a\tb\u0001é")"), std::string::npos) << write_beacon(tab);
  EXPECT_EQ(read_beacon(write_beacon(tab)).value(), tab);
}

TEST(Beacon, ReadingRules) {
  // The smallest beacon the reader takes. The cases below each vary one thing around it.
  const std::string good = with(R"("port":42880,"mounts":0,"auth":"open","v":1)");
  struct Case {
    std::string bytes;
    bool read;
  } cases[] = {
      {good, true},
      {good + "\n", true},
      {" \t\r\n" + good + " \r\n\t", true},
      {good + "x", false},
      {good + "\f", false},
      {good + good, false},
      {with(R"("port":42880,"mounts":0,"auth":"open","v":2)"), true},
      {with(R"("port":42880,"mounts":0,"auth":"open","v":256)"), false},
      {with(R"("port":42880,"mounts":0,"auth":"open","v":1,"extra":[1,{"a":[null]},"s"])"), true},
      {with(R"("port":65535,"mounts":18446744073709551615,"auth":"open","v":255)"), true},
      {with(R"("port":65536,"mounts":0,"auth":"open","v":1)"), false},
      {with(R"("port":-1,"mounts":0,"auth":"open","v":1)"), false},
      {with(R"("port":1024.0,"mounts":0,"auth":"open","v":1)"), false},
      {with(R"("port":1e4,"mounts":0,"auth":"open","v":1)"), false},
      {with(R"("port":42880,"mounts":18446744073709551616,"auth":"open","v":1)"), false},
      {with(R"("port":"42880","mounts":0,"auth":"open","v":1)"), false},
      {with(R"("port":42880,"mounts":0,"auth":"open")"), false},                // "v" missing
      {with(R"("port":42880,"mounts":0,"auth":"open","v":1,"v":1)"), false},    // repeated
      {with(R"("port":42880,"mounts":0,"auth":"open","v":1,"Port":1)"), true},  // another key
      {with(R"("port":42880,"mounts":0,"auth":null,"v":1)"), false},
      {with(R"("port":42880,"mounts":0,"auth":"\ud800","v":1)"), false},        // lone surrogate
      {with("\"port\":42880,\"mounts\":0,\"auth\":\"o\xff\",\"v\":1"), false},  // not UTF-8
      {R"(["vorna_beacon","vorna-1","Lab",42880,0,"open",1])", false},
      {"", false},
      {"{}", false},
  };
  // The rules the table pins down: surrounding space, tab, CR and LF are skipped but a form feed
  // is not. Anything after the object is refused. "v" may be any integer up to 255. "port" must be
  // a plain integer from 0 to 65535, and "mounts" an integer up to 2^64−1. Every known key must
  // appear exactly once, and keys match case-sensitively. Unknown keys are skipped whatever they
  // hold. Text must be valid UTF-8 with no lone surrogates.
  for (const auto& c : cases) EXPECT_EQ(read_beacon(c.bytes).has_value(), c.read) << c.bytes;

  // Other keys may nest as deep as a datagram allows.
  const std::string deep =
      with(R"("port":42880,"mounts":0,"auth":"open","v":1,"x":)" + std::string(400, '[') + std::string(400, ']'));
  // A skipped value nested 400 arrays deep still reads, so skipping has no small depth limit.
  EXPECT_TRUE(read_beacon(deep)) << read_beacon(deep).error();
}

TEST(Beacon, AcceptanceTests) {
  const std::string own = "vorna-1700000000123";
  // Starts from sample() with a foreign id and a short name, then lets each case change one
  // member.
  auto beacon = [](auto change) {
    UdpBeaconPacket b = sample();
    b.peerId = "vorna-42";
    b.name = "Lab";
    change(b);
    return b;
  };
  struct Case {
    std::string name;
    UdpBeaconPacket beacon;
    bool accepted;
  } cases[] = {
      {"plain", beacon([](auto&) {}), true},
      {"type in upper case", beacon([](auto& b) { b.type = "VORNA_BEACON"; }), false},
      {"own id", beacon([&](auto& b) { b.peerId = own; }), false},
      {"own id with a trailing space", beacon([&](auto& b) { b.peerId = own + " "; }), true},
      {"port 1023", beacon([](auto& b) { b.port = 1023; }), false},
      {"port 1024", beacon([](auto& b) { b.port = 1024; }), true},
      {"name of 64 bytes", beacon([](auto& b) { b.name = std::string(64, 'n'); }), true},
      {"name of 65 bytes", beacon([](auto& b) { b.name = std::string(65, 'n'); }), false},
      {"33 two-byte characters", beacon([](auto& b) {
         // 33 characters but 66 bytes: the length limit counts bytes, not characters.
         b.name.clear();
         for (int i = 0; i < 33; ++i) b.name += "\xc3\xa9";
       }),
       false},
      {"spaces around two letters", beacon([](auto& b) { b.name = "  Ab  "; }), true},
      {"64 bytes inside spaces", beacon([](auto& b) { b.name = "\xe3\x80\x80" + std::string(64, 'n') + " "; }), true},
      {"empty name", beacon([](auto& b) { b.name = ""; }), false},
      {"white-space name", beacon([](auto& b) { b.name = " \t\xe2\x80\x83"; }), false},
      {"empty id", beacon([](auto& b) { b.peerId = ""; }), false},
      {"tab inside", beacon([](auto& b) { b.name = "a\tb"; }), false},
      {"line feed inside the id", beacon([](auto& b) { b.peerId = "vorna\n1"; }), false},
      {"U+007F inside", beacon([](auto& b) {
         b.name =
             "a\x7f"
             "b";
       }),
       false},
      {"U+0085 inside", beacon([](auto& b) {
         b.name =
             "a\xc2\x85"
             "b";
       }),
       false},
      {"id of 65 bytes", beacon([](auto& b) { b.peerId = std::string(65, 'i'); }), false},
      {"any auth text", beacon([](auto& b) { b.auth = "something"; }), true},
  };
  // Acceptance rules: the type must match exactly, including case. The own id is compared byte for
  // byte, so a trailing space makes it foreign. The port must be at least 1024. Name and id are
  // trimmed of white space, including non-ASCII white space, before their length is checked: 1 to
  // 64 bytes. Control characters inside, DEL and U+0085 among them, are refused. The auth text is
  // not checked.
  for (const auto& c : cases) EXPECT_EQ(is_acceptable_beacon(c.beacon, own), c.accepted) << c.name;
}

TEST(Beacon, SourcesThatAreNoPeer) {
  const std::vector<asio::ip::address_v4> broadcasts{asio::ip::make_address_v4("192.168.1.255"),
                                                     asio::ip::make_address_v4("10.0.0.255")};
  struct Case {
    const char* source;
    bool peer;
  } cases[] = {
      {"192.168.1.20", true},     {"10.0.0.254", true},  {"127.0.0.3", true},
      {"172.16.5.255", true},  // the broadcast address of no network of ours: a host elsewhere
      {"0.0.0.0", false},         {"0.1.2.3", false},    {"255.255.255.255", false},
      {"192.168.1.255", false},   {"10.0.0.255", false}, {"224.0.0.1", false},
      {"239.255.255.250", false}, {"240.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_peer_source(asio::ip::make_address_v4(c.source), broadcasts), c.peer) << c.source;
}

}  // namespace
