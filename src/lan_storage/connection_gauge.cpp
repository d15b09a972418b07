#include "lan_storage/connection_gauge.hpp"

#include <utility>

namespace app_lib::lan_storage {

std::shared_ptr<ConnectionGauge> ConnectionGauge::make() {
  return std::shared_ptr<ConnectionGauge>(new ConnectionGauge());
}

std::optional<ConnectionGauge::Ticket> ConnectionGauge::try_reserve(std::size_t cap) {
  std::size_t taken = taken_.load(std::memory_order_acquire);
  do {
    if (taken >= cap) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  return Ticket(shared_from_this());
}

void ConnectionGauge::Ticket::open_connection() {
  if (!gauge_ || open_) return;
  open_ = true;
  gauge_->open_.fetch_add(1, std::memory_order_acq_rel);
}

bool ConnectionGauge::Ticket::admit_other_user(std::size_t cap) {
  if (!gauge_) return false;
  other_user_ = gauge_->other_users_.try_take(runtime::other_users_share(cap));
  return other_user_.has_value();
}

ConnectionGauge::Ticket& ConnectionGauge::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    gauge_ = std::move(other.gauge_);
    open_ = std::exchange(other.open_, false);
    other_user_ = std::exchange(other.other_user_, std::nullopt);
  }
  return *this;
}

void ConnectionGauge::Ticket::release() noexcept {
  other_user_.reset();
  if (!gauge_) return;
  if (open_) gauge_->open_.fetch_sub(1, std::memory_order_acq_rel);
  open_ = false;
  gauge_->taken_.fetch_sub(1, std::memory_order_acq_rel);
  (void)gauge_->ended_.send(std::monostate{});  // nobody waiting: dropped
  gauge_.reset();
}

}  // namespace app_lib::lan_storage
