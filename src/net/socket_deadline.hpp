#pragma once
// A time limit on a socket's operations: when it passes, the socket's pending operations are cancelled. Far
// cheaper than racing each operation against a timer, which matters once per connection.
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <memory>

#include "runtime/time_source.hpp"
#include "runtime/timer.hpp"

namespace net {

class SocketDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `strand` must be the executor of the task that uses the socket (each runtime task runs on a strand of its
  // own): the expiry then never runs alongside the task's own use of the socket. Make and drop it in that task.
  // The limit is measured on `time`.
  SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand, Clock::duration limit,
                 const runtime::TimeSource& time = runtime::current_time());
  ~SocketDeadline();  // disarms it
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Moves the limit later without touching the timer: when the timer strikes before the new limit, it is
  // set again for it. Costs nothing per call, so a long transfer may move it after every step.
  void extend_to(Clock::time_point deadline) { state_->deadline = deadline; }

  // The limit passed and the socket's operations were cancelled.
  bool expired() const { return state_->expired; }

  // What the limit is measured on: a new limit for extend_to is reckoned from its now.
  const runtime::TimeSource& time() const { return state_->timer.source(); }

 private:
  struct State {
    State(asio::ip::tcp::socket& s, const asio::any_io_executor& strand, const runtime::TimeSource& time,
          Clock::duration limit)
        : socket(&s), deadline(time.steady_now() + limit), timer(strand, time) {
      timer.expires_at(deadline);
    }
    asio::ip::tcp::socket* socket;
    Clock::time_point deadline;
    runtime::Timer timer;
    bool armed = true;
    bool expired = false;
  };
  static void wait(const std::shared_ptr<State>& state, const asio::any_io_executor& strand);

  std::shared_ptr<State> state_;
};

}  // namespace net
