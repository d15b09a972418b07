// Rows of the storage locker's folder commands: mount, unmount, list, tree, change notice, folder picker.
#include "lan_storage/host/folder_picker.hpp"
#include "lan_storage/host/mounts.hpp"
#include "lan_storage/host/notifier.hpp"
#include "lan_storage/state.hpp"
#include "lib/dispatcher.hpp"

namespace app_lib {

std::vector<CommandEntry> lan_command_entries() {
  using lan_storage::LanLockerState;
  using shell::App;
  using shell::Json;
  return {
      {"lan_pick_folder", TaskCommand([](CommandArgs, App app) -> asio::awaitable<CommandOutcome> {
         // The picker reads nothing of the locker but its tool setting.
         lan_storage::FolderPickerSettings settings = app.state<LanLockerState>().options().picker;
         auto picking = lan_storage::lan_pick_folder(std::move(settings));  // no aggregate inside co_await
         auto picked = co_await std::move(picking);
         if (!picked) co_return std::unexpected(picked.error());
         if (!*picked) co_return Json(nullptr);
         co_return Json(std::move(**picked));
       })},
      {"lan_mount_folder", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(path, a.string("path"));
         VORNA_CO_DECODE(label, a.optional_string("label"));
         auto& state = app.state<LanLockerState>();
         auto mounted = co_await lan_storage::lan_mount_folder(state, std::move(path), std::move(label));
         if (!mounted) co_return std::unexpected(mounted.error());
         co_return lan_storage::to_json(*mounted);
       })},
      {"lan_unmount_folder", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         VORNA_DECODE(mount_id, a.string("mountId"));
         auto removed = lan_storage::lan_unmount_folder(app.state<LanLockerState>(), mount_id);
         if (!removed) return std::unexpected(removed.error());
         return Json(*removed);
       })},
      {"lan_list_mounted_folders", SyncCommand([](const CommandArgs&, const App& app) -> CommandOutcome {
         auto mounts = lan_storage::lan_list_mounted_folders(app.state<LanLockerState>());
         if (!mounts) return std::unexpected(mounts.error());
         return lan_storage::to_json(*mounts);
       })},
      {"lan_get_folder_tree", TaskCommand([](CommandArgs a, App app) -> asio::awaitable<CommandOutcome> {
         VORNA_CO_DECODE(mount_id, a.string("mountId"));
         // Made where the tree was walked, and the memory handed back there: a large tree's reply is big.
         auto tree = co_await lan_storage::lan_get_folder_tree_json(app.state<LanLockerState>(), std::move(mount_id));
         if (!tree) co_return std::unexpected(tree.error());
         co_return std::move(*tree);
       })},
      {"lan_notify_folder_change", SyncCommand([](const CommandArgs& a, const App& app) -> CommandOutcome {
         VORNA_DECODE(mount_id, a.string("mountId"));
         lan_storage::lan_notify_folder_change(app.state<LanLockerState>(), mount_id);
         return Json(nullptr);
       })},
  };
}

}  // namespace app_lib
