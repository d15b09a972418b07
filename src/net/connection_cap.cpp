/*
 * Keeps two shared counts, places taken (open plus reserved) and connections open, and hands out
 * each taken place as a move-only Ticket that holds a shared_ptr back to the cap. try_reserve
 * claims a place by compare-and-swap, and wait_for_place retries it around a subscription to ends.
 * admit turns a place into an open connection, and release undoes both counts and wakes the
 * waiters.
 */
#include "net/connection_cap.hpp"

#include <utility>

namespace net {

std::shared_ptr<ConnectionCap> ConnectionCap::make() { return std::shared_ptr<ConnectionCap>(new ConnectionCap()); }

std::optional<ConnectionCap::Ticket> ConnectionCap::try_reserve(std::size_t cap) {
  std::size_t taken = taken_.load(std::memory_order_acquire);
  do {
    // On a failed swap `taken` is reloaded and checked again, so with cap 3 and 2 taken only one
    // of two racing threads gets the third place; a cap of 0 never gives one.
    if (taken >= cap) return std::nullopt;
  } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_acq_rel));
  return Ticket(shared_from_this());
}

asio::awaitable<ConnectionCap::Ticket> ConnectionCap::wait_for_place(std::size_t cap) {
  for (;;) {
    if (auto place = try_reserve(cap)) co_return std::move(*place);
    auto ends = subscribe_to_ends();  // before the second look, so no end is missed
    if (auto place = try_reserve(cap)) co_return std::move(*place);
    (void)co_await ends.recv();
  }
}

bool ConnectionCap::Ticket::admit(int fd, std::size_t cap, ForeignPeers who) {
  if (!cap_) return false;
  // OtherLocalUsers counts only loopback peers of another or unknown uid; AllButOwnUser also
  // counts remote peers, whose uid cannot be told.
  const bool foreign =
      who == ForeignPeers::OtherLocalUsers ? is_loopback_peer(fd) && !is_own_user_peer(fd) : !is_own_user_peer(fd);
  if (foreign) {
    other_user_ = cap_->other_users_.try_take(other_users_share(cap));
    if (!other_user_) return false;
  }
  if (!open_) {
    open_ = true;
    cap_->open_.fetch_add(1, std::memory_order_acq_rel);
  }
  return true;
}

ConnectionCap::Ticket& ConnectionCap::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    cap_ = std::move(other.cap_);
    open_ = std::exchange(other.open_, false);
    other_user_ = std::exchange(other.other_user_, std::nullopt);
  }
  return *this;
}

void ConnectionCap::Ticket::release() noexcept {
  other_user_.reset();
  if (!cap_) return;
  if (open_) cap_->open_.fetch_sub(1, std::memory_order_acq_rel);
  open_ = false;
  cap_->taken_.fetch_sub(1, std::memory_order_acq_rel);
  (void)cap_->ended_.send(std::monostate{});  // nobody waiting: dropped
  cap_.reset();
}

}  // namespace net
