#include "commands/discord.hpp"

#include <algorithm>

namespace app_lib::commands {

#ifndef VORNA_DISCORD_APP_ID
#error "VORNA_DISCORD_APP_ID must be set by the build"
#endif

namespace {

consteval bool is_app_id(std::string_view id) {
  return id.size() == 19 && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}
static_assert(is_app_id(VORNA_DISCORD_APP_ID), "VORNA_DISCORD_APP_ID must be 19 decimal digits");

// A holder that threw leaves the lock poisoned; the client behind it is still whole, so it is used anyway.
auto lock_client(DiscordState& state) {
  auto locked = state.client.lock();
  using Guard = util::PoisonableMutex<std::optional<platform::DiscordIpcClient>>::Guard;
  return locked ? Guard(std::move(*locked)) : std::move(locked.error()).into_inner();
}

}  // namespace

const std::string_view DISCORD_APP_ID = VORNA_DISCORD_APP_ID;

DiscordState::DiscordState() : DiscordState(platform::DiscordIpcSettings{}) {}

DiscordState::DiscordState(platform::DiscordIpcSettings settings, std::string app_id)
    : app_id_(std::move(app_id)), settings_(std::move(settings)) {}

nlohmann::ordered_json discord_activity(const std::optional<std::string>& details,
                                        const std::optional<std::string>& stateStr,
                                        const std::optional<std::string>& largeImageKey,
                                        const std::optional<std::string>& largeImageText,
                                        const std::optional<std::string>& smallImageKey,
                                        const std::optional<std::string>& smallImageText) {
  nlohmann::ordered_json activity = nlohmann::ordered_json::object();
  if (details) activity["details"] = *details;
  if (stateStr) activity["state"] = *stateStr;
  nlohmann::ordered_json assets = nlohmann::ordered_json::object();
  if (largeImageKey) assets["large_image"] = *largeImageKey;
  if (largeImageText) assets["large_text"] = *largeImageText;
  if (smallImageKey) assets["small_image"] = *smallImageKey;
  if (smallImageText) assets["small_text"] = *smallImageText;
  activity["assets"] = std::move(assets);
  return activity;
}

std::expected<void, std::string> init_discord_rpc(DiscordState& state) {
  // Connected before the lock is taken: a slow Discord must not hold up the kept client's users.
  auto fresh = state.new_client();
  if (auto connected = fresh.connect(); !connected)
    return std::unexpected("Failed to connect to discord: " + connected.error().text());
  auto guard = lock_client(state);
  *guard = std::move(fresh);  // the old client, if any, closes its socket here
  return {};
}

std::expected<void, std::string> set_discord_presence(DiscordState& state, const std::optional<std::string>& details,
                                                      const std::optional<std::string>& stateStr,
                                                      const std::optional<std::string>& largeImageKey,
                                                      const std::optional<std::string>& largeImageText,
                                                      const std::optional<std::string>& smallImageKey,
                                                      const std::optional<std::string>& smallImageText) {
  auto guard = lock_client(state);
  std::optional<platform::DiscordIpcClient>& client = *guard;
  // One limit for the whole call: the main loop waits for it, connect and send together.
  const auto deadline = state.command_deadline();
  if (!client) {
    auto fresh = state.new_client();
    if (fresh.connect(deadline)) client = std::move(fresh);
  }
  if (!client) return {};  // Discord is not running: nothing to show it to
  const auto activity =
      discord_activity(details, stateStr, largeImageKey, largeImageText, smallImageKey, smallImageText);
  if (auto sent = client->set_activity(activity, deadline); !sent) {
    client.reset();
    return std::unexpected("Failed to set activity: " + sent.error().text());
  }
  return {};
}

}  // namespace app_lib::commands
