// Reading a head: where each server's head ends, found the same however the bytes arrive, and the cap.
#include "net/head_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "net_test_support.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr std::size_t npos = std::string::npos;

struct FinderCase {
  net::HeadEnd finder;
  const char* name;
  std::string buffer;
  std::size_t end;
};

std::vector<FinderCase> finder_cases() {
  return {
      {net::crlf_blank_line, "crlf", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {net::crlf_blank_line, "crlf", "GET / HTTP/1.1\n\nbody", npos},
      {net::crlf_blank_line, "crlf", "\r\n\r\n", 4},
      {net::crlf_blank_line, "crlf", "\r\n\r", npos},
      {net::blank_line, "blank", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
      {net::blank_line, "blank", "GET / HTTP/1.1\nHost: a\n\nbody", 24},
      {net::blank_line, "blank", "GET / HTTP/1.1\r\nHost: a\n\r\nbody", 26},
      {net::blank_line, "blank", "\nrest", 1},
      {net::blank_line, "blank", "\r\nrest", 2},
      {net::blank_line, "blank", "GET / HTTP/1.1\r\n\rHost: a\r\n", npos},
      {net::line_end, "line", "GET /callback?state=S HTTP/1.1\r\nHost", 32},
      {net::line_end, "line", "GET /callback", npos},
      {net::line_end, "line", "\n", 1},
  };
}

// A reader looks only past what it saw last: whatever the split, it finds the end a whole look finds.
TEST(HeadEnd, FoundTheSameWhereverTheBytesAreSplit) {
  for (const auto& c : finder_cases()) {
    EXPECT_EQ(c.finder(c.buffer, 0), c.end) << c.name << ": " << c.buffer;
    for (std::size_t split = 0; split <= c.buffer.size(); ++split) {
      const std::string_view whole(c.buffer);
      const std::size_t early = c.finder(whole.substr(0, split), 0);
      const std::size_t found = early != npos ? early : c.finder(whole, split);
      EXPECT_EQ(found, c.end) << c.name << ": " << c.buffer << " split at " << split;
    }
  }
}

TEST(BlankLine, TakesLfWithOrWithoutCrAsTheLineEnd) {
  // The head ends where "body" begins, or nowhere.
  struct Case {
    std::string buffer;
    bool ends;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", true},
      {"GET / HTTP/1.1\nHost: a\n\nbody", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n\nbody", true},  // CR LF, then a bare LF: the blank line
      {"GET / HTTP/1.1\nHost: a\n\r\nbody", true},
      {"\r\nbody", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\r\n", false},  // CR CR LF ends no blank line
      {"GET / HTTP/1.1\r\nX: \r \r\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(net::blank_line(c.buffer), c.ends ? c.buffer.find("body") : std::string::npos) << c.buffer;
  // A reader passes where its last read began: a blank line split across two reads is found.
  EXPECT_EQ(net::blank_line("GET / HTTP/1.1\r\n\r\n", 17), 18u);
}

TEST(HeadRules, ReadsPastTheCapOrStopAtIt) {
  const net::HeadRules past{net::blank_line, 10, 4, true};
  EXPECT_FALSE(past.over_cap(10));
  EXPECT_TRUE(past.over_cap(11));
  EXPECT_EQ(past.room(10), 4u);
  const net::HeadRules exact{net::line_end, 10, 4, false};
  EXPECT_FALSE(exact.over_cap(9));
  EXPECT_TRUE(exact.over_cap(10));
  EXPECT_EQ(exact.room(8), 2u);
  EXPECT_EQ(exact.room(10), 0u);
}

struct ReadCase {
  const char* what;
  net::HeadRules rules;
  std::string sent;
  bool then_close;
  std::size_t head_end;
  std::size_t held;  // bytes in the buffer once the read ends
  bool peer_ended;
};

class ReadHead : public net_test::OnOneWorker {};

TEST_F(ReadHead, StopsAtTheEndTheCapOrThePeersEnd) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  const ReadCase cases[] = {
      // One byte a read: the end is seen as it comes, split CR LF included, and nothing after it is taken.
      {"byte at a time", {net::crlf_blank_line, 1024, 1}, head + "body", false, head.size(), head.size(), false},
      {"LF only", {net::blank_line, 1024, 1}, "GET /\n\nbody", false, 7, 7, false},
      {"whole reads", {net::blank_line, 1024, 1024}, head + "body", false, head.size(), head.size() + 4, false},
      {"past the cap", {net::blank_line, 16, 4}, std::string(40, 'x'), false, npos, 20, false},
      {"at the cap", {net::line_end, 8, 8, false}, "GET /abcdefgh", false, npos, 8, false},
      {"peer ends", {net::crlf_blank_line, 1024, 1024}, "GET /\n\n", true, npos, 7, true},
      {"peer sends nothing", {net::line_end, 64, 64}, "", true, npos, 0, true},
  };
  for (const auto& c : cases) {
    auto connection = net_test::connect_loopback(rt.io());
    ASSERT_TRUE(connection.server) << c.what;
    if (!c.sent.empty()) {
      ASSERT_TRUE(connection.send(c.sent)) << c.what;
    }
    if (c.then_close) ::shutdown(connection.client.get(), SHUT_WR);
    std::string into;
    const auto read = runtime::block_on(rt, net::read_head(*connection.server, into, c.rules));
    EXPECT_FALSE(read.error) << c.what << ": " << read.error.message();
    EXPECT_EQ(read.head_end, c.head_end) << c.what;
    EXPECT_EQ(into.size(), c.held) << c.what;
    EXPECT_EQ(read.peer_ended, c.peer_ended) << c.what;
    EXPECT_EQ(into, c.sent.substr(0, c.held)) << c.what;
  }
}

TEST_F(ReadHead, ASilentPeerRunsOutTheTimeWithWhatItSentKept) {
  auto connection = net_test::connect_loopback(rt.io());
  ASSERT_TRUE(connection.server);
  ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n"));
  std::string into;
  const net::HeadRules rules{net::crlf_blank_line, 1024, 1024};
  const auto read =
      runtime::block_on(rt, net::read_head_within(*connection.server, into, rules, std::chrono::milliseconds(50)));
  EXPECT_FALSE(read);
  EXPECT_EQ(into, "GET / HTTP/1.1\r\n");
}

TEST_F(ReadHead, AResetIsAnError) {
  auto connection = net_test::connect_loopback(rt.io());
  ASSERT_TRUE(connection.server);
  ASSERT_TRUE(connection.send("GET"));
  connection.reset_client();
  std::string into;
  const net::HeadRules rules{net::line_end, 1024, 1};
  const auto read = runtime::block_on(rt, net::read_head(*connection.server, into, rules));
  // The bytes before the reset may or may not be read first; the read ends with the reset either way.
  EXPECT_TRUE(read.error);
  EXPECT_FALSE(read.peer_ended);
  EXPECT_EQ(read.head_end, npos);
}

}  // namespace
