#pragma once
// A time limit on a socket's operations: when it passes, the socket's pending operations are cancelled. Far
// cheaper than racing each operation against a timer, which matters once per connection.
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace net {

class SocketDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `strand` must be the executor of the task that uses the socket (each runtime task runs on a strand of its
  // own): the expiry then never runs alongside the task's own use of the socket. Make and drop it in that task.
  SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand, Clock::duration limit);
  ~SocketDeadline();  // disarms it
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Moves the limit later without touching the timer: when the timer strikes before the new limit, it is
  // set again for it. Costs nothing per call, so a long transfer may move it after every step.
  void extend_to(Clock::time_point deadline) { state_->deadline = deadline; }

  // The limit passed and the socket's operations were cancelled.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(asio::ip::tcp::socket& s, const asio::any_io_executor& strand, Clock::time_point at)
        : socket(&s), deadline(at), timer(strand, at) {}
    asio::ip::tcp::socket* socket;
    Clock::time_point deadline;
    asio::steady_timer timer;
    bool armed = true;
    bool expired = false;
  };
  static void wait(const std::shared_ptr<State>& state, const asio::any_io_executor& strand);

  std::shared_ptr<State> state_;
};

}  // namespace net
