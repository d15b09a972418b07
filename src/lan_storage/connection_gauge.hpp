#pragma once
// Counts the locker server's open connections, so that the accept loop can pause at its cap and wake when
// one ends.
#include <atomic>
#include <cstddef>
#include <memory>
#include <variant>

#include "runtime/broadcast.hpp"

namespace app_lib::lan_storage {

class ConnectionGauge : public std::enable_shared_from_this<ConnectionGauge> {
 public:
  // One open connection; it counts until the ticket is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

   private:
    friend class ConnectionGauge;
    explicit Ticket(std::shared_ptr<ConnectionGauge> gauge) : gauge_(std::move(gauge)) {}
    void release() noexcept;
    std::shared_ptr<ConnectionGauge> gauge_;
  };

  static std::shared_ptr<ConnectionGauge> make();

  Ticket admit();
  std::size_t open() const { return open_.load(std::memory_order_acquire); }
  // Receives one value per connection that ends after this call. Subscribe, then look at open(): an end in
  // between is not missed.
  runtime::BroadcastReceiver<std::monostate> subscribe_to_ends() const { return ended_.subscribe(); }

 private:
  ConnectionGauge() : ended_(runtime::broadcast<std::monostate>(1).first) {}

  std::atomic<std::size_t> open_{0};
  runtime::BroadcastSender<std::monostate> ended_;
};

}  // namespace app_lib::lan_storage
