#include "shell/invoke.hpp"

#include "util/json.hpp"

namespace shell {

namespace {
std::atomic<std::uint64_t> g_ignored_answers{0};
}

struct Resolver::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true) && deliver)
      deliver(Reply{false, Json("Command " + command + " was dropped without an answer")});
  }
};

Resolver::Resolver(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->deliver = std::move(deliver);
}

void Resolver::respond(Reply reply) const {
  if (state_->answered.exchange(true)) {
    g_ignored_answers.fetch_add(1);
    return;
  }
  if (state_->deliver) state_->deliver(std::move(reply));
}

bool Resolver::answered() const { return state_->answered.load(); }
const std::string& Resolver::command() const { return state_->command; }
std::uint64_t Resolver::ignored_answers() { return g_ignored_answers.load(); }

void Invoke::set_json_text(std::string_view text) {
  body_refusal.reset();
  if (util::json_text_too_deep(text)) {
    body = Json::object();
    body_refusal = too_deep_message();
    return;
  }
  Json parsed = util::parse_ordered_json_or_discarded(text);
  body = parsed.is_discarded() ? Json::object() : std::move(parsed);
}

std::string too_deep_message() { return "invalid args: " + std::string(util::kJsonTooDeep); }

std::optional<std::string> body_refusal(const Invoke& call) {
  if (call.body_refusal) return call.body_refusal;
  if (const Json* body = call.json(); body && util::json_too_deep(*body)) return too_deep_message();
  return std::nullopt;
}

std::string not_found_message(const std::string& command) { return "Command " + command + " not found"; }
std::string not_allowed_message(const std::string& command) { return "Command " + command + " not allowed by ACL"; }

}  // namespace shell
