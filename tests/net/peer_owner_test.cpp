// Who holds the other end of a loopback connection, and the share of places other users' connections get.
#include "net/peer_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/other_user.hpp"
#include "util/unique_fd.hpp"

namespace {

// A loopback listener on a free port, IPv4 or IPv6.
struct Listener {
  // The listener binds the loopback address of the given family to port 0, so the kernel chooses a
  // free port, and `getsockname` then writes the chosen address back into `a`. `ok` is true only
  // when bind, listen and getsockname all succeed. A host without IPv6 loopback fails the bind,
  // which the first test uses to skip.
  explicit Listener(int family) : fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage a{};
    socklen_t length;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    // The `&&` chain stops at the first failure. `length` goes into `getsockname` as the buffer
    // size and comes back as the size actually written.
    ok = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), length) == 0 && ::listen(fd.get(), 16) == 0 &&
         ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) == 0;
    // The port is taken from whichever layout `a` holds. The full address and its length are kept
    // so that `connect_to` can dial the same endpoint.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                   : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
    address = a;
    address_length = length;
  }
  // This opens a fresh socket of the listener's family and connects it to the stored address. A
  // failed connect yields an empty `UniqueFd`, which callers check with `ASSERT_TRUE`.
  util::UniqueFd connect_to() const {
    util::UniqueFd c(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&address), address_length) != 0) return {};
    return c;
  }
  // The call waits up to 10 s for a pending connection before `accept4`, so a peer that never
  // connects makes the test fail instead of hang. A timeout or poll error gives an empty fd.
  util::UniqueFd accept_one() const {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return {};
    return util::UniqueFd(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  util::UniqueFd fd;
  bool ok = false;
  std::uint16_t port = 0;
  sockaddr_storage address{};
  socklen_t address_length = 0;
};

// IPv4 is checked before IPv6. A skip inside the loop ends the test, but only after the IPv4 pass
// has run.
TEST(PeerOwner, OurOwnConnectionsOverIpv4AndIpv6AreOurs) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    if (family == AF_INET6 && !listener.ok) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener.ok);
    auto client = listener.connect_to();
    ASSERT_TRUE(client);
    auto accepted = listener.accept_one();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(net::local_peer_uid(accepted.get()), ::geteuid()) << family;
    EXPECT_TRUE(net::is_own_user_peer(accepted.get()));
    EXPECT_TRUE(net::is_loopback_peer(accepted.get()));
  }
}

// `unused_uid` must find a uid, or the test is skipped with its reason. `OtherUser` then holds one
// TCP connection to `listener.port` under that uid, so the accepted end must report that uid and
// not ours.
TEST(PeerOwner, AnotherUsersConnectionIsTheirs) {
  std::string why;
  const auto uid = testsupport::unused_uid(&why);
  if (!uid) GTEST_SKIP() << why;
  Listener listener(AF_INET);
  ASSERT_TRUE(listener.ok);
  testsupport::OtherUser other(*uid, testsupport::hold_tcp_connections(listener.port, 1, ""));
  ASSERT_TRUE(other.started());
  auto accepted = listener.accept_one();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(net::local_peer_uid(accepted.get()), *uid);
  EXPECT_FALSE(net::is_own_user_peer(accepted.get()));
}

// Neither an unconnected TCP socket nor a Unix-domain socketpair has an owner.
TEST(PeerOwner, NoOwnerForWhatIsNoConnection) {
  util::UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(net::local_peer_uid(unconnected.get()), std::nullopt);
  EXPECT_FALSE(net::is_own_user_peer(unconnected.get()));
  EXPECT_FALSE(net::is_loopback_peer(unconnected.get()));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(net::local_peer_uid(pair[0]), std::nullopt);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST(OtherUsersPlaces, AShareOfTheCapHeldUntilEachPlaceGoes) {
  // The expected shares are a sixteenth of the cap: 1024 gives 64 and 128 gives 8. For 8, a
  // sixteenth rounds to 0 and is raised to 1, and a cap of 0 also gives 1.
  EXPECT_EQ(net::other_users_share(1024), 64u);
  EXPECT_EQ(net::other_users_share(128), 8u);
  EXPECT_EQ(net::other_users_share(8), 1u);
  EXPECT_EQ(net::other_users_share(0), 1u);

  net::OtherUsersPlaces places;
  std::vector<net::OtherUsersPlace> held;
  // With a share of 2, two places are taken, and a third try must fail while both are held.
  for (int i = 0; i < 2; ++i) {
    auto place = places.try_take(2);
    ASSERT_TRUE(place);
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(places.try_take(2));
  EXPECT_EQ(places.held(), 2u);
  // Destroying a held place gives its slot back.
  held.erase(held.begin());
  EXPECT_EQ(places.held(), 1u);
  auto again = places.try_take(2);
  EXPECT_TRUE(again);
  // Moving the place out leaves the optional with a moved-from place, and resetting it must not
  // give a slot back, so two stay held.
  net::OtherUsersPlace moved = std::move(*again);
  again.reset();  // a moved-from place gives nothing back
  EXPECT_EQ(places.held(), 2u);

  // Taken from many threads at once, never more than the share.
  held.clear();
  { net::OtherUsersPlace gone = std::move(moved); }
  // Destroying `gone` returned the last slot, so the threaded part starts from zero.
  ASSERT_EQ(places.held(), 0u);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  // There is one slot per try (8 threads × 8 tries, index `t * 8 + i`), so threads never share an
  // element. Each taken place stays alive until the end and is not given back mid-run.
  std::vector<std::optional<net::OtherUsersPlace>> kept(64);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i)
        if ((kept[t * 8 + i] = places.try_take(5))) taken.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  // Of 64 tries against a share of 5, exactly 5 succeed.
  EXPECT_EQ(taken.load(), 5);
  EXPECT_EQ(places.held(), 5u);
}

}  // namespace
