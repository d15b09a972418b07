// Rows of the site blocker's commands.
#include "lib/dispatcher.hpp"
#include "proxy/blocker.hpp"

namespace app_lib {

std::vector<CommandEntry> proxy_command_entries() {
  using shell::App;
  using shell::Json;
  return {
      {"block_hosts", SyncCommand([](const CommandArgs& a, const App&) -> CommandOutcome {
         // Every host in the list goes to block_hosts in one call; its error becomes the command's
         // failure.
         VORNA_DECODE(hosts, a.string_list("hosts"));
         if (auto r = proxy::block_hosts(hosts); !r) return std::unexpected(r.error());
         return Json(nullptr);
       })},
      {"unblock_hosts", SyncCommand([](const CommandArgs&, const App&) -> CommandOutcome {
         if (auto r = proxy::unblock_hosts(); !r) return std::unexpected(r.error());
         return Json(nullptr);
       })},
  };
}

}  // namespace app_lib
