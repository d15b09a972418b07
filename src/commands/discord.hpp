#pragma once
// Discord rich presence: the kept connection and the two commands that use it.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/discord_ipc.hpp"
#include "util/clock.hpp"
#include "util/poison.hpp"

namespace app_lib::commands {

// The product's Discord application id, a build setting (VORNA_DISCORD_APP_ID).
extern const std::string_view DISCORD_APP_ID;

// Managed state: at most one connected client, none at start.
class DiscordState {
 public:
  DiscordState();
  // Clients look for Discord where `settings` say; for tests and other application ids.
  explicit DiscordState(platform::DiscordIpcSettings settings, std::string app_id = std::string(DISCORD_APP_ID));

  util::PoisonableMutex<std::optional<platform::DiscordIpcClient>> client;

  platform::DiscordIpcClient new_client() const { return platform::DiscordIpcClient(app_id_, settings_); }
  // When a command that starts now must be done with Discord: the client's timeout covers the whole command.
  platform::DiscordIpcClient::Deadline command_deadline() const {
    return util::system_clock().steady_now() + settings_.timeout;
  }

 private:
  std::string app_id_;
  platform::DiscordIpcSettings settings_;
};

// The activity of set_discord_presence: the given texts only, and always an "assets" object holding the
// image fields that were given.
nlohmann::ordered_json discord_activity(const std::optional<std::string>& details,
                                        const std::optional<std::string>& stateStr,
                                        const std::optional<std::string>& largeImageKey,
                                        const std::optional<std::string>& largeImageText,
                                        const std::optional<std::string>& smallImageKey,
                                        const std::optional<std::string>& smallImageText);

// Connects anew and replaces the kept client; a failure leaves the kept one as it was.
std::expected<void, std::string> init_discord_rpc(DiscordState& state);

// Connects first when no client is kept; when Discord cannot be reached it succeeds without sending.
// A failed send drops the kept client, so the next call connects again.
std::expected<void, std::string> set_discord_presence(DiscordState& state, const std::optional<std::string>& details,
                                                      const std::optional<std::string>& stateStr,
                                                      const std::optional<std::string>& largeImageKey,
                                                      const std::optional<std::string>& largeImageText,
                                                      const std::optional<std::string>& smallImageKey,
                                                      const std::optional<std::string>& smallImageText);

}  // namespace app_lib::commands
