#pragma once
// Helpers for the locker tests: a notifier schedule the test fires by hand, an event recorder, file helpers
// and a way to leave a lock poisoned.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lan_storage/schedule.hpp"
#include "lan_storage/state.hpp"
#include "runtime/broadcast.hpp"
#include "support/temp_dir.hpp"

namespace lantest {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;

// Ticks fall due only when the test releases them. `asked` is the highest tick the notifier has looked at:
// once it reaches k + 1, the pass of tick k is over.
class ManualTicks {
 public:
  ManualTicks() : tx_(runtime::broadcast<std::monostate>(16).first) {}

  void release(std::uint64_t tick) {
    released_ = tick;
    (void)tx_.send(std::monostate{});
  }
  std::uint64_t asked() const { return asked_.load(); }
  int schedules_made() const { return made_.load(); }
  int schedules_alive() const { return alive_.load(); }

  // Releases tick k and waits until its pass has ended.
  bool run_pass(std::uint64_t tick) {
    release(tick);
    return testsupport::wait_until([&] { return asked() >= tick + 1; });
  }

  NotifierScheduleFactory factory() {
    return [this] { return std::make_unique<Schedule>(*this); };
  }

 private:
  class Schedule final : public NotifierSchedule {
   public:
    explicit Schedule(ManualTicks& t) : t_(t), rx_(t.tx_.subscribe()) {
      ++t_.made_;
      ++t_.alive_;
    }
    ~Schedule() override { --t_.alive_; }
    bool is_due(std::uint64_t tick) const override {
      note(tick);
      return tick <= t_.released_.load();
    }
    asio::awaitable<void> until(std::uint64_t tick) override {
      note(tick);
      while (tick > t_.released_.load()) (void)co_await rx_.recv();
    }

   private:
    void note(std::uint64_t tick) const {
      std::uint64_t seen = t_.asked_.load();
      while (seen < tick && !t_.asked_.compare_exchange_weak(seen, tick)) {
      }
    }
    ManualTicks& t_;
    runtime::BroadcastReceiver<std::monostate> rx_;
  };

  std::atomic<std::uint64_t> released_{0};
  std::atomic<std::uint64_t> asked_{0};
  std::atomic<int> made_{0};
  std::atomic<int> alive_{0};
  runtime::BroadcastSender<std::monostate> tx_;
};

struct Event {
  std::string name;
  std::string payload;
  friend bool operator==(const Event&, const Event&) = default;
};

inline void PrintTo(const Event& e, std::ostream* out) { *out << e.name << " " << e.payload; }

class EventLog {
 public:
  void install(LanLockerState& state) {
    auto slot = state.eventListener->lock();
    if (!slot) throw std::runtime_error("listener slot poisoned");
    **slot = std::make_shared<const LanEventListener>([this](std::string_view e, std::string_view p) {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(e), std::string(p)});
    });
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t size() const { return events().size(); }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Every SSE record sent since the subscription, without waiting.
inline std::vector<std::string> drain(runtime::BroadcastReceiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) out.push_back(*r);
  return out;
}

// Leaves the lock poisoned, as a task failing while it held the lock would.
template <class Lock>
void poison(Lock& lock) {
  try {
    if constexpr (requires { lock.write(); }) {
      auto guard = lock.write();
      throw std::runtime_error("fail while holding the lock");
    } else {
      auto guard = lock.lock();
      throw std::runtime_error("fail while holding the lock");
    }
  } catch (const std::runtime_error&) {
  }
}

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Sets the modification time (seconds, may be negative) without following links.
inline void set_mtime(const fs::path& p, std::int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + p.string());
}

// The steady-clock deadline of a record whose expiresAt is `expires` (wall clock), seen from `clock`'s now:
// as far ahead on the one as on the other, or passed.
inline std::uint64_t steady_deadline(std::uint64_t expires, const util::Clock& clock) {
  const std::uint64_t wall = util::unix_now(clock), steady = util::steady_seconds(clock);
  return expires > wall ? steady + (expires - wall) : 0;
}
inline app_lib::lan_storage::IssuedToken issued(app_lib::lan_storage::AuthorizedPeer peer, const util::Clock& clock) {
  const std::uint64_t deadline = steady_deadline(peer.expiresAt, clock);
  return {std::move(peer), deadline};
}

inline std::chrono::system_clock::time_point at_millis(std::int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace lantest
