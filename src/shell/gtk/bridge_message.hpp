#pragma once
// The text side of the page bridge (docs/frontend.md): what a posted message must hold to become a call, the
// scripts that answer a call or deliver an event, and which pages count as our own content. No GTK here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/invoke.hpp"
#include "shell/types.hpp"

namespace shell::gtk {

// The script message handler the pages post to.
inline constexpr std::string_view kBridgeHandler = "vorna";
// Argument text a call may carry; a page can post any amount.
inline constexpr std::size_t kMaxCallArgsBytes = std::size_t{16} << 20;

// What a posted {id, cmd, args} object held, as read from the page's value.
struct PostedMessage {
  enum class Args { Absent, Text, Unreadable };  // Unreadable: the value has no JSON form (a cycle, say)
  std::optional<double> id;                      // set when "id" is a number
  std::optional<std::string> cmd;                // set when "cmd" is a string
  Args args = Args::Absent;
  std::string args_text;  // the JSON text of "args" when Args::Text
};

struct BridgeCall {
  std::uint64_t id;
  std::string cmd;
  Json args;
};

// A message with a usable id that cannot become a call: the page's promise is rejected with `message`.
struct BridgeRefusal {
  std::uint64_t id;
  std::string message;
};

// A message without a usable id: nobody can be answered, so it is dropped.
struct Unanswerable {
  std::string why;
};

using ReadMessage = std::variant<BridgeCall, BridgeRefusal, Unanswerable>;

ReadMessage read_posted_message(const PostedMessage& message);

// "window.__vornaDeliver(<message>)", guarded so that a page without the bridge script ignores it.
std::string reply_script(std::uint64_t id, const Reply& reply);
std::string event_script(std::string_view name, const Json& payload);

// Only the top frame of a page of our own origin may call: the message handlers are there in every frame of
// a page, so the messages of that frame carry a key the shell made for the window, and frames of other
// origins cannot read it. This script (injected first, in top frames of our own origin only) puts each of our
// handlers' postMessage behind one that posts {token, message}.
std::string frame_guard_script(std::string_view token);

// A window's key: 128 random bits as hex.
Result<std::string> make_frame_token();

// Whether `uri` is on our own origin "<scheme>://<host>" (either spelling case; no port, no user part).
bool is_own_origin(std::string_view uri, std::string_view scheme, std::string_view host);

// "<scheme>://<host>" + the route, which gets a leading "/" when it has none.
std::string own_url(std::string_view scheme, std::string_view host, std::string_view route);

}  // namespace shell::gtk
