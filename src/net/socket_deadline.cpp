#include "net/socket_deadline.hpp"

#include <asio/bind_executor.hpp>

namespace net {

SocketDeadline::SocketDeadline(asio::ip::tcp::socket& socket, const asio::any_io_executor& strand,
                               Clock::duration limit, const runtime::TimeSource& time)
    : state_(std::make_shared<State>(socket, strand, time, limit)) {
  wait(state_, strand);
}

void SocketDeadline::wait(const std::shared_ptr<State>& state, const asio::any_io_executor& strand) {
  // The handler keeps the state alive; once disarmed it no longer looks at the socket, which may be gone.
  state->timer.async_wait(asio::bind_executor(strand, [state, strand](const asio::error_code& ec) {
    if (ec || !state->armed) return;
    if (state->timer.source().steady_now() < state->deadline) {
      state->timer.expires_at(state->deadline);
      wait(state, strand);
      return;
    }
    state->expired = true;
    asio::error_code ignored;
    state->socket->cancel(ignored);
  }));
}

SocketDeadline::~SocketDeadline() {
  state_->armed = false;
  state_->timer.cancel();
}

}  // namespace net
