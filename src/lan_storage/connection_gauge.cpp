#include "lan_storage/connection_gauge.hpp"

namespace app_lib::lan_storage {

std::shared_ptr<ConnectionGauge> ConnectionGauge::make() {
  return std::shared_ptr<ConnectionGauge>(new ConnectionGauge());
}

ConnectionGauge::Ticket ConnectionGauge::admit() {
  open_.fetch_add(1, std::memory_order_acq_rel);
  return Ticket(shared_from_this());
}

ConnectionGauge::Ticket& ConnectionGauge::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    gauge_ = std::move(other.gauge_);
  }
  return *this;
}

void ConnectionGauge::Ticket::release() noexcept {
  if (!gauge_) return;
  gauge_->open_.fetch_sub(1, std::memory_order_acq_rel);
  (void)gauge_->ended_.send(std::monostate{});  // nobody waiting: dropped
  gauge_.reset();
}

}  // namespace app_lib::lan_storage
