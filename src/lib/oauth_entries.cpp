// Rows of the sign-in listener: start (binds, returns the port) and cancel.
#include "lib/dispatcher.hpp"
#include "oauth/listener.hpp"

namespace app_lib {

// Start is a TaskCommand although its body never awaits; start_oauth_listener is called directly,
// and its port is returned as a number.
std::vector<CommandEntry> oauth_command_entries() {
  using shell::App;
  using shell::Json;
  return {
      {"start_oauth_listener", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(state, a.string("state"));
         auto port = oauth::start_oauth_listener(app, std::move(state));
         if (!port) co_return std::unexpected(port.error());
         co_return Json(*port);
       })},
      {"cancel_oauth_listener", SyncCommand([](const CommandArgs&, const App&) -> CommandOutcome {
         // Cancelling has no result to check, so the reply is always null.
         oauth::cancel_oauth_listener();
         return Json(nullptr);
       })},
  };
}

}  // namespace app_lib
