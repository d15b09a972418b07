/*
 * Turns what a page posted into a call, a refusal or a drop, and builds the scripts the shell runs
 * in a page to answer calls, deliver events and guard frames. read_posted_message checks the id
 * first, then the command, then the arguments, so every refusal carries an id the page can match.
 * reply_script and event_script both wrap one JSON message in the same guarded deliver call.
 * make_frame_token, is_own_origin and own_url are separate helpers for the frame key and the
 * origin check.
 */
#include "shell/gtk/bridge_message.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include "shell/gtk/embedded_texts.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace shell::gtk {

namespace {

// Page ids are JavaScript numbers: whole, positive and exact.
constexpr double kMaxExactInteger = 9007199254740991.0;

// Folds ASCII letters only: bytes outside A–Z, including UTF-8 bytes, must match exactly, and
// strings of different lengths never match.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The typeof test short-circuits, so a page that never defined the function evaluates false
// instead of throwing.
std::string deliver_call(const Json& message) {
  return "typeof window.__vornaDeliver === \"function\" && window.__vornaDeliver(" + util::dump_json(message) + ");";
}

}  // namespace

ReadMessage read_posted_message(const PostedMessage& message) {
  // The id is checked before anything else because without a usable id there is no promise to
  // reject, so even a missing command is dropped here.
  if (!message.id) return Unanswerable{"the message has no numeric id"};
  const double id = *message.id;
  // Example: 3.0 passes and becomes call id 3, while 2.5, 0, -1, NaN and 1e300 are all dropped.
  // Above the limit a double cannot hold every whole number, so the id could not be sent back
  // exactly.
  if (!std::isfinite(id) || id < 1 || id > kMaxExactInteger || std::floor(id) != id)
    return Unanswerable{"the message id is not a positive whole number"};
  const auto call_id = static_cast<std::uint64_t>(id);
  if (!message.cmd) return BridgeRefusal{call_id, "the call has no command name"};
  const std::string& cmd = *message.cmd;
  switch (message.args) {
    // Absent arguments read as an empty object, so handlers never see null.
    case PostedMessage::Args::Absent: return BridgeCall{call_id, cmd, Json::object()};
    case PostedMessage::Args::Unreadable:
      return BridgeRefusal{call_id, "the arguments of " + cmd + " have no JSON form"};
    case PostedMessage::Args::Text: break;
  }
  if (message.args_text.size() > kMaxCallArgsBytes)
    return BridgeRefusal{call_id, "the arguments of " + cmd + " are larger than 16 MiB"};
  // The depth check runs on the raw text before parsing, so the parser never meets deeply nested
  // input. The size check just before it bounds that scan.
  if (util::json_text_too_deep(message.args_text)) return BridgeRefusal{call_id, std::string(util::kJsonTooDeep)};
  // Parses without exceptions: invalid text yields a discarded value instead of throwing.
  Json args = Json::parse(message.args_text, nullptr, false);
  if (args.is_discarded()) return BridgeRefusal{call_id, "the arguments of " + cmd + " are not valid JSON"};
  return BridgeCall{call_id, cmd, std::move(args)};
}

std::string reply_script(std::uint64_t id, const Reply& reply) {
  Json message = Json::object();
  message["kind"] = "reply";
  message["id"] = id;
  message["ok"] = reply.ok;
  message["value"] = reply.value;
  return deliver_call(message);
}

std::string event_script(std::string_view name, const Json& payload) {
  Json message = Json::object();
  message["kind"] = "event";
  message["name"] = std::string(name);
  message["payload"] = payload;
  return deliver_call(message);
}

std::string frame_guard_script(std::string_view token) {
  return std::string(embedded::frame_guard_js()) + "(" + util::dump_json(Json(std::string(token))) + ");";
}

Result<std::string> make_frame_token() {
  std::array<std::byte, 16> bits{};
  if (auto filled = util::SystemRandom().fill(bits); !filled) return std::unexpected(filled.error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : bits) {
    // Writes the high nibble, then the low one, two hex digits per byte: 0xA7 becomes "a7", so 16
    // bytes give 32 characters.
    out += kDigits[std::to_integer<unsigned>(b) >> 4];
    out += kDigits[std::to_integer<unsigned>(b) & 15];
  }
  return out;
}

bool is_own_origin(std::string_view uri, std::string_view scheme, std::string_view host) {
  if (scheme.empty() || host.empty()) return false;
  if (uri.size() < scheme.size() + 3 || !equal_ignoring_case(uri.substr(0, scheme.size()), scheme)) return false;
  uri.remove_prefix(scheme.size());
  if (!uri.starts_with("://")) return false;
  uri.remove_prefix(3);
  const auto end = uri.find_first_of("/?#");
  const std::string_view authority = uri.substr(0, end);
  return equal_ignoring_case(authority, host);
}

std::string own_url(std::string_view scheme, std::string_view host, std::string_view route) {
  std::string url = std::string(scheme) + "://" + std::string(host);
  if (!route.starts_with('/')) url += '/';
  url += route;
  return url;
}

}  // namespace shell::gtk
