#pragma once
// Who holds the other end of a TCP connection made on this machine. Any user of the machine can connect to a
// loopback listener, so a server that serves the user it runs for keeps its places for that user: connections
// of other users, and those whose owner cannot be told, share a small part of them.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace net {

// The uid that owns the peer's socket, from the kernel's socket table (sock_diag, NETLINK_INET_DIAG); nullopt
// when it cannot be told (a peer on another host, or no answer). One netlink socket for the process, kept.
std::optional<uid_t> local_peer_uid(int fd);

// The peer's address is a loopback one (127.0.0.0/8, ::1, or IPv4-mapped 127.0.0.0/8).
bool is_loopback_peer(int fd);

// The peer's socket belongs to the user this process runs as (its effective uid).
bool is_own_user_peer(int fd);

// Of a cap of `cap` places, how many other users' connections may hold together: a sixteenth, at least 1.
std::size_t other_users_share(std::size_t cap);

// The places other users' connections hold. Copies count the same places.
class OtherUsersPlaces {
 public:
  // One place, given back when it goes.
  class Place {
   public:
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { release(); }

   private:
    friend class OtherUsersPlaces;
    explicit Place(std::shared_ptr<std::atomic<std::size_t>> held) : held_(std::move(held)) {}
    void release() noexcept;
    std::shared_ptr<std::atomic<std::size_t>> held_;
  };

  // A place while fewer than `share` are held; nullopt otherwise.
  std::optional<Place> try_take(std::size_t share);
  std::size_t held() const { return held_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> held_ = std::make_shared<std::atomic<std::size_t>>(0);
};

using OtherUsersPlace = OtherUsersPlaces::Place;

}  // namespace net
