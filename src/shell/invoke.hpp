#pragma once
// A call from a page and its one-shot reply channel.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/types.hpp"

namespace shell {

struct Invoke {
  std::string name;
  std::variant<Json, std::vector<std::uint8_t>> body = Json::object();  // JSON arguments or a raw byte body
  std::string window_label;
  bool local_origin = true;  // the call comes from the application's own content
  // Set when the body could not be taken (set_json_text); App::handle_invoke refuses the call with this text.
  std::optional<std::string> body_refusal;

  bool has_bytes_body() const { return std::holds_alternative<std::vector<std::uint8_t>>(body); }
  const Json* json() const { return std::get_if<Json>(&body); }

  // The arguments as a bridge receives them from a page: JSON text. Text nested deeper than
  // util::kMaxJsonDepth is not parsed at all; the call is then refused with too_deep_message(). Empty text,
  // and text that is not JSON, give an empty object (a command that reads no key still runs).
  void set_json_text(std::string_view text);
};

// "invalid args: JSON nested too deeply": the answer to a call whose body nests deeper than
// util::kMaxJsonDepth, whatever the command.
std::string too_deep_message();

// Why this call must be refused before anything reads its body (copying or dumping deep JSON recurses once
// per level), or nothing. App::handle_invoke asks this first for every call.
std::optional<std::string> body_refusal(const Invoke& call);

struct Reply {
  bool ok = true;
  Json value;  // the result, or a JSON string holding the error text
};

// Accepts exactly one answer; later ones are ignored (and counted, so tests can catch a double answer).
// Copies share the channel; when the last copy goes without an answer the caller still gets an error,
// so no call is left hanging.
class Resolver {
 public:
  using Deliver = std::function<void(Reply)>;
  Resolver(std::string command, Deliver deliver);

  void resolve(Json value) const { respond(Reply{true, std::move(value)}); }
  void reject(std::string message) const { respond(Reply{false, Json(std::move(message))}); }
  void respond(Reply reply) const;
  bool answered() const;
  const std::string& command() const;

  static std::uint64_t ignored_answers();  // process-wide count of answers after the first

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::string not_found_message(const std::string& command);
std::string not_allowed_message(const std::string& command);

}  // namespace shell
