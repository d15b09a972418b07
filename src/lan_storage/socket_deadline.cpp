#include "lan_storage/socket_deadline.hpp"

#include <asio/bind_executor.hpp>

namespace app_lib::lan_storage {

SocketDeadline::SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand,
                               std::chrono::steady_clock::duration limit)
    : state_(std::make_shared<State>(State{&socket})), timer_(strand, limit) {
  // The handler keeps the state alive; once disarmed it no longer looks at the socket, which may be gone.
  timer_.async_wait(asio::bind_executor(strand, [state = state_](const asio::error_code& ec) {
    if (ec || !state->armed) return;
    state->expired = true;
    asio::error_code ignored;
    state->socket->cancel(ignored);
  }));
}

SocketDeadline::~SocketDeadline() {
  state_->armed = false;
  timer_.cancel();
}

}  // namespace app_lib::lan_storage
