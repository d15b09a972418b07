#pragma once
// Accepting on every worker: each worker thread gets an acceptor of its own on the same listening socket
// (a duplicate of its descriptor, never a second bound socket) and serves what it accepts itself, so that a
// connection is accepted and handled on one thread, without being handed over.
#include <asio.hpp>

#include <functional>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace net {

// One worker's accept loop, given that worker's acceptor; it runs on that worker, and tasks it spawns with
// Runtime::spawn stay there.
using AcceptLoop = std::function<asio::awaitable<void>(asio::ip::tcp::acceptor&)>;

// Runs `loop` on every worker of `rt` (the listener's own worker takes the listener itself) until `until`
// completes or one of the loops ends (returns or throws); then ends the others and returns once every one
// has ended and every acceptor, the listener included, is closed. A worker whose descriptor cannot be
// duplicated is left out. Cancelling the wait ends the loops the same way; it still returns only once they
// have all ended.
asio::awaitable<void> accept_on_every_worker(runtime::Runtime& rt, asio::ip::tcp::acceptor listener,
                                             runtime::StopReceiver until, AcceptLoop loop);

// Empty but in tests: called before each worker's copy is made, with the worker's index, so that a test can
// free a descriptor between one copy that failed and the next. Set it only while no listener starts.
inline std::function<void(std::size_t worker)> listener_copy_hook;

}  // namespace net
