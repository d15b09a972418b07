#pragma once
// Counts the locker server's open connections, so that the accept loops (one on each worker) can pause at
// its cap and wake when one ends. A loop reserves a place before it accepts, so that loops on several threads
// together never go past the cap.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/broadcast.hpp"
#include "runtime/peer_owner.hpp"

namespace app_lib::lan_storage {

class ConnectionGauge : public std::enable_shared_from_this<ConnectionGauge> {
 public:
  // A place under the cap, taken before accepting; once a connection is accepted it is opened and counts as
  // open. Either way it is given back when the ticket is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    // The reserved place now holds an accepted connection.
    void open_connection();
    // The connection is another user's (a loopback one of another uid, or of no known user): it may hold its
    // place only within those connections' share (runtime::other_users_share of the cap). False when the
    // share is taken; the connection is then to be closed.
    bool admit_other_user(std::size_t cap);

   private:
    friend class ConnectionGauge;
    explicit Ticket(std::shared_ptr<ConnectionGauge> gauge) : gauge_(std::move(gauge)) {}
    void release() noexcept;
    std::shared_ptr<ConnectionGauge> gauge_;
    bool open_ = false;
    std::optional<runtime::OtherUsersPlace> other_user_;
  };

  static std::shared_ptr<ConnectionGauge> make();

  // A place while fewer than `cap` are taken (open or reserved); nullopt at the cap.
  std::optional<Ticket> try_reserve(std::size_t cap);
  // Open connections (reserved places not counted).
  std::size_t open() const { return open_.load(std::memory_order_acquire); }
  // Receives one value per connection that ends after this call. Subscribe, then look at open(): an end in
  // between is not missed.
  runtime::BroadcastReceiver<std::monostate> subscribe_to_ends() const { return ended_.subscribe(); }

 private:
  ConnectionGauge() : ended_(runtime::broadcast<std::monostate>(1).first) {}

  std::atomic<std::size_t> taken_{0};  // open and reserved
  std::atomic<std::size_t> open_{0};
  runtime::OtherUsersPlaces other_users_;
  runtime::BroadcastSender<std::monostate> ended_;
};

}  // namespace app_lib::lan_storage
