#pragma once
// File-system work of the shares, on the blocking pool. A shared folder may sit on a drive that stops
// answering, and a thread inside such a call cannot be woken. So each file system (a share's device) has a
// lane of at most LanServerSettings::share_jobs jobs at once: a job takes its place before it starts and gives
// it back only when it has really ended, so a drive that hangs holds that many pool threads and no more. The
// task that waits for a job gives up at its deadline, or at once when its peer hangs up, without waiting for
// the job: it asks the job to stop (a walk looks between entries) and leaves it to end on its own.
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "net/socket_io.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/spawn_blocking.hpp"
#include "runtime/time_source.hpp"
#include "runtime/timer.hpp"
#include "runtime/timing.hpp"

namespace app_lib::lan_storage {

using ShareLane = runtime::AsyncSemaphore;

// One lane per file system, made on first use and dropped with its last user.
class ShareLanes {
 public:
  // Takes effect for lanes made afterwards (set once, before the server's first use).
  void set_jobs_per_lane(std::size_t jobs) { per_lane_ = jobs == 0 ? 1 : jobs; }
  std::size_t jobs_per_lane() const { return per_lane_; }

  // The lane of file system `device` (a mount's MountIdentity::device; 0 for one without).
  std::shared_ptr<ShareLane> lane(std::uint64_t device);
  // The checks of folders that are not mounted yet, whose file system is not known before they are looked at.
  std::shared_ptr<ShareLane> new_folders();

 private:
  std::mutex mutex_;
  std::size_t per_lane_ = 8;
  std::unordered_map<std::uint64_t, std::weak_ptr<ShareLane>> lanes_;
  std::weak_ptr<ShareLane> new_folders_;
};

// The tree walks of each share built or sent at once, so that one share's slow walks never take another's turn.
class ShareTurns {
 public:
  class Turn {
   public:
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}
    Turn& operator=(Turn&& other) noexcept {
      std::swap(owner_, other.owner_);
      std::swap(key_, other.key_);
      return *this;
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class ShareTurns;
    Turn(ShareTurns& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}
    ShareTurns* owner_;
    std::string key_;
  };

  // Nothing when `share` holds `cap` turns already.
  std::optional<Turn> take(const std::string& share, std::size_t cap);
  std::size_t held(const std::string& share) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> held_;
};

// How long a request waits for the file system (on `time`), and whose hanging up ends the wait at once.
struct FsWait {
  std::chrono::steady_clock::time_point deadline;
  net::Stream* peer = nullptr;
  const runtime::TimeSource* time = &runtime::system_time();
};
inline FsWait fs_wait_for(std::chrono::steady_clock::duration limit, net::Stream* peer = nullptr,
                          const runtime::TimeSource& time = runtime::current_time()) {
  return FsWait{time.steady_now() + limit, peer, &time};
}

enum class FsGaveUp { TimedOut, HungUp };

// "<what> did not answer within 10 s".
std::string fs_timeout_error(std::chrono::milliseconds limit, std::string_view what = "The shared folder");

// Ends when the peer has hung up (end of input or an error on its socket). Bytes it sends meanwhile are read
// and dropped: a connection carries one request.
asio::awaitable<void> wait_for_hang_up(net::Stream& socket);

namespace detail {
asio::awaitable<FsGaveUp> give_up_at(FsWait wait);

template <typename R>
using FsJobResult = std::expected<runtime::BlockingResult<R>, FsGaveUp>;

// f(stop_token, args...) as a lane job, and what it returns.
template <typename F, typename... Args>
concept LaneJob = requires(std::decay_t<F> f, const std::stop_token& stop, std::decay_t<Args>... args) {
  f(stop, args...);
};
template <typename F, typename... Args>
using LaneJobValue =
    std::remove_cvref_t<std::invoke_result_t<std::decay_t<F>&, const std::stop_token&, std::decay_t<Args>&...>>;
}  // namespace detail

// Runs f(stop_token, args...) in the lane, on the blocking pool of the calling task's runtime. The job's
// value (or the pool's text for a job that failed), or why the wait ended first. The job holds its place in
// the lane until it returns, whenever that is; its stop token is set once nobody waits for it.
template <typename F, typename... Args>
requires detail::LaneJob<F, Args...>
auto run_in_lane(std::shared_ptr<ShareLane> lane, FsWait wait, F f, Args... args)
    -> asio::awaitable<detail::FsJobResult<detail::LaneJobValue<F, Args...>>> {
  using R = detail::LaneJobValue<F, Args...>;
  runtime::AsyncSemaphore::Permit permit;
  if (auto free = lane->try_acquire()) {
    permit = std::move(*free);
  } else {
    auto taking = lane->acquire();
    auto giving_up = detail::give_up_at(wait);
    auto turn = co_await runtime::race(std::move(taking), std::move(giving_up));
    if (turn.index() == 1) co_return std::unexpected(std::get<1>(turn));
    permit = std::move(std::get<0>(turn));
  }
  std::stop_source stop;
  // The permit travels with the job and is given back on the pool thread, when the job has ended.
  auto job = [permit = std::move(permit), token = stop.get_token(), f = std::move(f),
              ... args = std::move(args)]() mutable -> R { return f(token, args...); };
  auto running = runtime::spawn_blocking(std::move(job));
  auto giving_up = detail::give_up_at(wait);
  auto ended = co_await runtime::race(std::move(running), std::move(giving_up));
  if (ended.index() == 1) {
    stop.request_stop();
    co_return std::unexpected(std::get<1>(ended));
  }
  co_return std::move(std::get<0>(ended));
}

// Many jobs in a row for one peer's connection (a file body's): its hanging up and the deadline of the wait in
// progress are watched once for the whole run, instead of racing every job against a timer and a read of the
// socket, which cost more than the job's own system calls. Each wait, its turn in the lane included, ends
// `limit` after it began; once one has ended so, or the peer hung up, every later run ends at once too. Make,
// use and drop it in the task that owns the socket, and keep other reads of the socket out while it lives.
class PeerJobs {
 public:
  // The limits are measured on `time`.
  PeerJobs(net::Stream& peer, std::chrono::steady_clock::duration limit, const asio::any_io_executor& strand,
           const runtime::TimeSource& time = runtime::current_time());
  ~PeerJobs();
  PeerJobs(const PeerJobs&) = delete;
  PeerJobs& operator=(const PeerJobs&) = delete;

  // As run_in_lane, with this run's watch.
  template <typename F, typename... Args>
  requires detail::LaneJob<F, Args...>
  auto run(std::shared_ptr<ShareLane> lane, F f, Args... args)
      -> asio::awaitable<detail::FsJobResult<detail::LaneJobValue<F, Args...>>> {
    using R = detail::LaneJobValue<F, Args...>;
    State& s = *state_;
    if (s.gave_up) co_return std::unexpected(*s.gave_up);
    begin_wait(state_);
    runtime::AsyncSemaphore::Permit permit;
    if (auto free = lane->try_acquire()) {
      permit = std::move(*free);
    } else {
      auto turn = asio::co_spawn(
          s.strand, lane->acquire(),
          asio::bind_cancellation_slot(s.cancel.slot(), asio::experimental::as_tuple(asio::use_awaitable)));
      auto [failed, taken] = co_await std::move(turn);
      permit = std::move(taken);
    }
    if (s.gave_up || !permit) {
      s.waiting = false;
      co_return std::unexpected(s.gave_up.value_or(FsGaveUp::TimedOut));
    }
    // The permit travels with the job and is given back on the pool thread, when the job has ended.
    auto job = [permit = std::move(permit), token = s.stop.get_token(), f = std::move(f),
                ... args = std::move(args)]() mutable -> R { return f(token, args...); };
    auto running = runtime::spawn_blocking_with(
        asio::bind_cancellation_slot(s.cancel.slot(), asio::experimental::as_tuple(asio::use_awaitable)),
        std::move(job));
    auto [ec, ended] = co_await std::move(running);
    s.waiting = false;
    if (s.gave_up) co_return std::unexpected(*s.gave_up);
    co_return std::move(ended);
  }

 private:
  struct State {
    State(net::Stream& p, const asio::any_io_executor& on, std::chrono::steady_clock::duration l,
          const runtime::TimeSource& time)
        : peer(&p), strand(on), timer(on, time), limit(l) {}
    net::Stream* peer;
    asio::any_io_executor strand;
    runtime::Timer timer;
    std::chrono::steady_clock::duration limit;
    std::chrono::steady_clock::time_point deadline{};
    bool waiting = false;
    bool ticking = false;
    bool armed = true;
    std::optional<FsGaveUp> gave_up;
    std::stop_source stop;                    // the jobs', set at the first give-up
    asio::cancellation_signal cancel;         // the wait in progress
    asio::cancellation_signal stop_watching;  // the read that watches for the hang-up
  };
  static void begin_wait(const std::shared_ptr<State>& s);
  static void tick(const std::shared_ptr<State>& s, std::chrono::steady_clock::time_point at);
  static void watch_hang_up(const std::shared_ptr<State>& s);
  static void give_up(State& s, FsGaveUp why);

  std::shared_ptr<State> state_;
};

}  // namespace app_lib::lan_storage
