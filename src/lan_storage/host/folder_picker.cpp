/*
 * Runs the configured picker tool as a child process with both output streams captured, and reads
 * the chosen folder from its output. A failed start becomes an error text; a non-zero exit or
 * blank output means no choice. lan_pick_folder makes the same call on the blocking pool and turns
 * a failed task into an error.
 */
#include "lan_storage/host/folder_picker.hpp"

#include "lan_storage/text.hpp"
#include "runtime/spawn_blocking.hpp"
#include "util/utf8.hpp"

namespace app_lib::lan_storage {

std::vector<std::string> folder_picker_args() {
  return {"--file-selection", "--directory", "--title=" + std::string(kPickerTitle)};
}

std::expected<std::optional<std::string>, std::string> pick_folder_dialog(const FolderPickerSettings& settings) {
  platform::PosixProcessRunner real;
  // A runner given in the settings replaces the local POSIX one, which lives only for this call.
  platform::ProcessRunner& runner = settings.runner ? *settings.runner : real;
  platform::ProcessSpec spec;
  spec.program = settings.tool;
  spec.args = folder_picker_args();
  spec.out = platform::OutputMode::Capture;
  spec.err = platform::OutputMode::Capture;
  auto result = runner.run(spec);
  if (!result) {
    // The runner says "failed to start <tool>: <why>"; the front end gets only the why.
    std::string why = result.error();
    const std::string prefix = "failed to start " + settings.tool + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return std::unexpected("Failed to open folder picker: " + why);
  }
  if (result->exit_code != 0) return std::nullopt;
  const std::string out = util::from_utf8_lossy(result->out);
  // Drops the tool's trailing newline; output that is only white space counts as a cancel.
  const std::string_view chosen = trim_unicode_white_space(out);
  if (chosen.empty()) return std::nullopt;
  return std::string(chosen);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> lan_pick_folder(FolderPickerSettings settings) {
  auto outcome = co_await runtime::spawn_blocking(pick_folder_dialog, std::move(settings));
  if (!outcome) co_return std::unexpected("Folder picker task failed: " + outcome.error());
  co_return std::move(*outcome);
}

}  // namespace app_lib::lan_storage
