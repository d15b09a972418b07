// File streaming and the event stream are not served yet: authorised requests for them are answered as an
// unknown route.
#include "lan_storage/connection.hpp"
#include "lan_storage/http_reply.hpp"

namespace app_lib::lan_storage {

asio::awaitable<std::error_code> serve_file_route(asio::ip::tcp::socket& socket, const LanRequest& request,
                                                  const ServerHandles&) {
  const JsonReply reply = json_error(404, "Route not found");
  co_return co_await send_json_reply(socket, reply, request.origin);
}

asio::awaitable<std::error_code> serve_event_stream(asio::ip::tcp::socket& socket, const LanRequest& request,
                                                    const ServerHandles&) {
  const JsonReply reply = json_error(404, "Route not found");
  co_return co_await send_json_reply(socket, reply, request.origin);
}

}  // namespace app_lib::lan_storage
