#pragma once
// The folder dialog shown before a mount. It runs as a child process (zenity by default; the tool is a
// setting) on the blocking pool, so the main loop stays free while the dialog is open.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lan_storage/state.hpp"

namespace app_lib::lan_storage {

inline constexpr std::string_view kPickerTitle = "Select Folder to Mount in Storage Locker";

// The tool's arguments: a directory chooser with the locker's title.
std::vector<std::string> folder_picker_args();

// The chosen folder; nothing when the dialog was cancelled or the tool failed; an error when it could not
// be started. Blocks until the dialog closes.
std::expected<std::optional<std::string>, std::string> pick_folder_dialog(const FolderPickerSettings& settings);

// pick_folder_dialog on the blocking pool.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> lan_pick_folder(FolderPickerSettings settings);

}  // namespace app_lib::lan_storage
