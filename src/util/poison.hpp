#pragma once
// Locks that remember a failure: a guard released while an exception unwinds marks the lock poisoned, so the
// next holder learns that the data behind it may be half-updated. Write guards poison; read guards do not
// (a reader cannot leave the data inconsistent).
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <variant>

namespace util {

inline constexpr std::string_view kPoisonedLockMessage = "poisoned lock: another task failed inside";

// Returned instead of a guard when the lock is poisoned; the guard is still held and can be taken for recovery.
template <class Guard>
class Poisoned {
 public:
  explicit Poisoned(Guard g) : guard_(std::move(g)) {}
  Guard into_inner() && { return std::move(guard_); }
  Guard& get() { return guard_; }
  std::string_view message() const { return kPoisonedLockMessage; }

 private:
  Guard guard_;
};

namespace detail {
class PoisonFlag {
 public:
  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  void set() { poisoned_.store(true, std::memory_order_release); }
  void clear() { poisoned_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> poisoned_{false};
};
}  // namespace detail

template <class T = std::monostate>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), unwinding_at_lock_(o.unwinding_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > unwinding_at_lock_) m_->flag_.set();
      m_->mu_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* m) : m_(m), unwinding_at_lock_(std::uncaught_exceptions()) {}
    PoisonableMutex* m_;
    int unwinding_at_lock_;
  };
  using LockResult = std::expected<Guard, Poisoned<Guard>>;

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  LockResult lock() {
    mu_.lock();
    Guard g(this);
    if (flag_.is_poisoned()) return std::unexpected(Poisoned<Guard>(std::move(g)));
    return g;
  }
  bool is_poisoned() const { return flag_.is_poisoned(); }
  void clear_poison() { flag_.clear(); }

 private:
  std::mutex mu_;
  detail::PoisonFlag flag_;
  T value_{};
};

template <class T = std::monostate>
class PoisonableSharedMutex {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ReadGuard(const ReadGuard&) = delete;
    ~ReadGuard() {
      if (m_) m_->mu_.unlock_shared();
    }
    const T& operator*() const { return m_->value_; }
    const T* operator->() const { return &m_->value_; }

   private:
    friend class PoisonableSharedMutex;
    explicit ReadGuard(PoisonableSharedMutex* m) : m_(m) {}
    PoisonableSharedMutex* m_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), unwinding_at_lock_(o.unwinding_at_lock_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    WriteGuard(const WriteGuard&) = delete;
    ~WriteGuard() {
      if (!m_) return;
      if (std::uncaught_exceptions() > unwinding_at_lock_) m_->flag_.set();
      m_->mu_.unlock();
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    friend class PoisonableSharedMutex;
    explicit WriteGuard(PoisonableSharedMutex* m) : m_(m), unwinding_at_lock_(std::uncaught_exceptions()) {}
    PoisonableSharedMutex* m_;
    int unwinding_at_lock_;
  };
  using ReadResult = std::expected<ReadGuard, Poisoned<ReadGuard>>;
  using WriteResult = std::expected<WriteGuard, Poisoned<WriteGuard>>;

  PoisonableSharedMutex() = default;
  explicit PoisonableSharedMutex(T value) : value_(std::move(value)) {}
  PoisonableSharedMutex(const PoisonableSharedMutex&) = delete;
  PoisonableSharedMutex& operator=(const PoisonableSharedMutex&) = delete;

  ReadResult read() {
    mu_.lock_shared();
    ReadGuard g(this);
    if (flag_.is_poisoned()) return std::unexpected(Poisoned<ReadGuard>(std::move(g)));
    return g;
  }
  WriteResult write() {
    mu_.lock();
    WriteGuard g(this);
    if (flag_.is_poisoned()) return std::unexpected(Poisoned<WriteGuard>(std::move(g)));
    return g;
  }
  bool is_poisoned() const { return flag_.is_poisoned(); }
  void clear_poison() { flag_.clear(); }

 private:
  std::shared_mutex mu_;
  detail::PoisonFlag flag_;
  T value_{};
};

}  // namespace util
