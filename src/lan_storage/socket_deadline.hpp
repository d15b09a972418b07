#pragma once
// A time limit on a socket's operations: when it passes, the socket's pending operations are cancelled. Far
// cheaper than racing each operation against a timer, which matters once per connection.
#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace app_lib::lan_storage {

class SocketDeadline {
 public:
  // `strand` must be the executor of the task that uses the socket (each locker task runs on a strand of its
  // own): the expiry then never runs alongside the task's own use of the socket. Make and drop it in that task.
  SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand,
                 std::chrono::steady_clock::duration limit);
  ~SocketDeadline();  // disarms it
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // The limit passed and the socket's operations were cancelled.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    asio::ip::tcp::socket* socket;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

}  // namespace app_lib::lan_storage
