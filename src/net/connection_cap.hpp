#pragma once
// Counts a server's open connections, so that its accept loops (one on each worker, or a single one) can pause
// at the cap and wake when one ends. A loop reserves a place before it accepts, so that loops on several
// threads together never go past the cap.
#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "net/peer_owner.hpp"
#include "runtime/broadcast.hpp"

namespace net {

// Which peers count as other users' (theirs hold only other_users_share of the cap).
enum class ForeignPeers {
  OtherLocalUsers,  // loopback peers of another uid or of none: a LAN server, where hosts are peers
  AllButOwnUser,    // every peer not of our uid: a loopback server for the user it runs for
};

class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
 public:
  // A place under the cap, taken before accepting; once a connection is admitted it counts as open. Either
  // way it is given back when the ticket is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The reserved place now holds the accepted connection on `fd`, unless it is another user's (by `who`)
    // and their share of `cap` is taken: false, and the connection is to be closed unanswered.
    bool admit(int fd, std::size_t cap, ForeignPeers who);

   private:
    friend class ConnectionCap;
    explicit Ticket(std::shared_ptr<ConnectionCap> cap) : cap_(std::move(cap)) {}
    void release() noexcept;
    std::shared_ptr<ConnectionCap> cap_;
    bool open_ = false;
    std::optional<OtherUsersPlace> other_user_;
  };

  static std::shared_ptr<ConnectionCap> make();

  // A place while fewer than `cap` are taken (open or reserved); nullopt at the cap.
  std::optional<Ticket> try_reserve(std::size_t cap);
  // A place, waiting for connections to end while there is none. Try try_reserve first: this one costs a
  // coroutine frame.
  asio::awaitable<Ticket> wait_for_place(std::size_t cap);
  // Open connections (reserved places not counted).
  std::size_t open() const { return open_.load(std::memory_order_acquire); }
  // Receivers of the ends now: the waits in wait_for_place, accept loops paused at the cap (for tests).
  std::size_t waiting() const { return ended_.receiver_count(); }
  // Receives one value per place given back after this call. Subscribe, then look again: an end in between
  // is not missed.
  runtime::BroadcastReceiver<std::monostate> subscribe_to_ends() const { return ended_.subscribe(); }

 private:
  ConnectionCap() : ended_(runtime::broadcast<std::monostate>(1).first) {}

  std::atomic<std::size_t> taken_{0};  // open and reserved
  std::atomic<std::size_t> open_{0};
  OtherUsersPlaces other_users_;
  runtime::BroadcastSender<std::monostate> ended_;
};

}  // namespace net
