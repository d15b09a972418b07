#include "runtime/waiter.hpp"

#include <algorithm>
#include <utility>

namespace runtime::detail {

Waiter::~Waiter() {
  WaiterService* service = nullptr;
  Completion orphan;  // only set when a Waiter outside its coroutine's frame dies while parked
  {
    std::lock_guard lock(mutex_);
    service = std::exchange(service_, nullptr);
    orphan = std::exchange(pending_, nullptr);
  }
  if (service) service->remove(*this);
}

void Waiter::notify() noexcept {
  // Posting under the mutex: a post never runs the handler inline, and holding the mutex keeps a concurrent
  // context shutdown (which takes parked handlers under this mutex) from seeing a half-finished wake.
  std::lock_guard lock(mutex_);
  if (pending_) {
    std::exchange(pending_, nullptr)(asio::error_code{});
  } else {
    notified_ = true;
  }
}

void Waiter::cancel() noexcept {
  std::lock_guard lock(mutex_);
  if (pending_) {
    std::exchange(pending_, nullptr)(asio::error::operation_aborted);
  } else {
    cancelled_ = true;
  }
}

void Waiter::park(asio::execution_context& context, Completion completion) {
  WaiterService& service = asio::use_service<WaiterService>(context);
  service.add(*this);  // before taking our mutex: the service locks its mutex first, then ours
  std::lock_guard lock(mutex_);
  service_ = &service;
  if (notified_) {
    notified_ = false;
    completion(asio::error_code{});
  } else if (cancelled_) {
    cancelled_ = false;
    completion(asio::error::operation_aborted);
  } else {
    pending_ = std::move(completion);
  }
}

asio::execution_context::id WaiterService::id;

WaiterService::WaiterService(asio::execution_context& context) : asio::execution_context::service(context) {}

void WaiterService::add(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.linked_) return;
  waiter.prev_ = nullptr;
  waiter.next_ = head_;
  if (head_) head_->prev_ = &waiter;
  head_ = &waiter;
  waiter.linked_ = true;
}

void WaiterService::remove(Waiter& waiter) noexcept {
  std::lock_guard lock(mutex_);
  if (!waiter.linked_) return;
  if (waiter.prev_) waiter.prev_->next_ = waiter.next_;
  else head_ = waiter.next_;
  if (waiter.next_) waiter.next_->prev_ = waiter.prev_;
  waiter.prev_ = waiter.next_ = nullptr;
  waiter.linked_ = false;
}

void WaiterService::shutdown() {
  std::vector<Waiter::Completion> orphans;
  {
    std::lock_guard lock(mutex_);
    for (Waiter* waiter = head_; waiter != nullptr;) {
      Waiter* next = waiter->next_;
      {
        std::lock_guard waiter_lock(waiter->mutex_);
        if (waiter->pending_) orphans.push_back(std::exchange(waiter->pending_, nullptr));
        waiter->service_ = nullptr;
      }
      waiter->prev_ = waiter->next_ = nullptr;
      waiter->linked_ = false;
      waiter = next;
    }
    head_ = nullptr;
  }
  // Outside the lock: destroying a handler destroys its coroutine (asio posts the unwinding to the
  // coroutine's executor), whose Waiters then find themselves already detached.
  orphans.clear();
}

void WaitList::remove(Waiter& waiter) noexcept { std::erase(waiters_, &waiter); }

void WaitList::notify_all() noexcept {
  for (Waiter* waiter : waiters_) waiter->notify();
  waiters_.clear();
}

WaitRegistration::~WaitRegistration() {
  if (!enlisted_) return;
  std::lock_guard lock(mutex_);
  list_.remove(waiter_);
}

}  // namespace runtime::detail
