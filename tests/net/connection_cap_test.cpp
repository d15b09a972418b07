// The connection cap: places reserved before an accept, counted once admitted, given back when the ticket
// goes, waited for at the cap, and other users' share of them.
#include "net/connection_cap.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/listener.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timing.hpp"
#include "support/other_user.hpp"

namespace {

using net::ConnectionCap;
using net::ForeignPeers;

struct Loopback {
  net::BoundFd listener = *net::bind_listening_fd({asio::ip::address_v4::loopback(), {}, true, true});

  util::UniqueFd connect() const {
    util::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listener.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return {};
    return c;
  }
  util::UniqueFd accept() const {
    pollfd p{listener.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return {};
    return util::UniqueFd(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
};

TEST(ConnectionCap, ReservedPlacesKeepToTheCapAndOnlyAdmittedOnesCountAsOpen) {
  Loopback loopback;
  auto client = loopback.connect();
  auto own = loopback.accept();
  ASSERT_TRUE(own);

  auto cap = ConnectionCap::make();
  auto first = cap->try_reserve(2);
  auto second = cap->try_reserve(2);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(cap->try_reserve(2));
  EXPECT_EQ(cap->open(), 0u);

  for (auto who : {ForeignPeers::OtherLocalUsers, ForeignPeers::AllButOwnUser}) {
    ASSERT_TRUE(second->admit(own.get(), 2, who));  // our own connection is never another user's
    EXPECT_EQ(cap->open(), 1u);                     // admitted twice, counted once
  }
  second.reset();
  EXPECT_EQ(cap->open(), 0u);
  auto third = cap->try_reserve(2);
  EXPECT_TRUE(third);

  ConnectionCap::Ticket moved = std::move(*first);
  ConnectionCap::Ticket target = std::move(*third);
  target = std::move(moved);  // the place it held is given back
  EXPECT_TRUE(cap->try_reserve(2));
  EXPECT_FALSE(ConnectionCap::Ticket().admit(own.get(), 2, ForeignPeers::AllButOwnUser));
}

TEST(ConnectionCap, AWaitAtTheCapEndsWhenAPlaceIsGivenBack) {
  runtime::RuntimeOptions options;
  options.worker_threads = 2;
  runtime::Runtime rt(options);
  auto cap = ConnectionCap::make();
  auto held = cap->try_reserve(1);
  ASSERT_TRUE(held);
  std::atomic<bool> got{false};
  (void)rt.spawn(
      [](std::shared_ptr<ConnectionCap> c, std::atomic<bool>& got) -> asio::awaitable<void> {
        auto place = co_await c->wait_for_place(1);
        got = true;
      }(cap, got),
      "waits for a place");
  // Nothing frees a place yet: the waiter stays waiting however long this looks.
  for (int i = 0; i < 20; ++i) {
    std::this_thread::yield();
    ASSERT_FALSE(got);
  }
  held.reset();
  for (int i = 0; i < 10'000 && !got; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(got);
  rt.shutdown();
}

TEST(ConnectionCap, ThreadsTogetherNeverPassTheCap) {
  auto cap = ConnectionCap::make();
  constexpr std::size_t kCap = 3;
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto place = cap->try_reserve(kCap);
        if (!place) continue;
        const std::size_t now = holding.fetch_add(1) + 1;
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), kCap);
  EXPECT_EQ(cap->try_reserve(kCap).has_value(), true);
}

// Another user's connections over loopback are foreign under both rules and hold at most their share (of a
// cap of 16: one place); our own connections are admitted beside them.
TEST(ConnectionCap, AnotherUsersConnectionsHoldOnlyTheirShare) {
  std::string why;
  const auto uid = testsupport::unused_uid(&why);
  if (!uid) GTEST_SKIP() << why;
  for (auto who : {ForeignPeers::OtherLocalUsers, ForeignPeers::AllButOwnUser}) {
    Loopback loopback;
    testsupport::OtherUser other(*uid, testsupport::hold_tcp_connections(loopback.listener.port, 2, ""));
    ASSERT_TRUE(other.started());
    auto theirs_1 = loopback.accept();
    auto theirs_2 = loopback.accept();
    ASSERT_TRUE(theirs_1 && theirs_2);
    auto mine_client = loopback.connect();
    auto mine = loopback.accept();
    ASSERT_TRUE(mine);

    auto cap = ConnectionCap::make();
    auto a = cap->try_reserve(16);
    auto b = cap->try_reserve(16);
    auto c = cap->try_reserve(16);
    EXPECT_TRUE(a->admit(theirs_1.get(), 16, who));
    EXPECT_FALSE(b->admit(theirs_2.get(), 16, who));
    EXPECT_TRUE(c->admit(mine.get(), 16, who));
    EXPECT_EQ(cap->open(), 2u);
    a.reset();  // their place is given back with the ticket
    EXPECT_TRUE(b->admit(theirs_2.get(), 16, who));
  }
}

}  // namespace
