/*
 * Reads a start's command line for a jump-list action and for deep-link URLs, and formats
 * arguments for log lines. URLs are taken from the quote-trimmed arguments, filtered by the
 * prefix. The first-start and second-start lists differ only in the jump check.
 */
#include "lib/start_args.hpp"

#include <algorithm>

#include "util/console_text.hpp"

namespace app_lib {

std::string_view trim_quotes(std::string_view text) {
  auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<JumpAction> find_jump_action(const std::vector<std::string>& args) {
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  // Without the switch nothing counts; with it but with neither word, as in {"vorna", "--jump"},
  // there is no action.
  if (!has(kJumpSwitch)) return std::nullopt;
  if (has("play")) return JumpAction::Play;
  if (has("pause")) return JumpAction::Pause;
  return std::nullopt;
}

std::string_view jump_payload(JumpAction action) {
  return action == JumpAction::Play ? "vorna://play" : "vorna://pause";
}

namespace {
std::vector<std::string> urls(const std::vector<std::string>& args, bool refuse_jump) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::string_view t = trim_quotes(a);
    if (t.size() < kUrlPrefix.size() || !t.starts_with(kUrlPrefix)) continue;
    if (refuse_jump && t.find(kJumpSwitch) != std::string_view::npos) continue;
    out.emplace_back(t);
  }
  return out;
}
}  // namespace

std::vector<std::string> first_start_urls(const std::vector<std::string>& args) { return urls(args, true); }
std::vector<std::string> second_start_urls(const std::vector<std::string>& args) { return urls(args, false); }

std::string format_args_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The separator goes before every element but the first, so an empty list gives "[]".
    if (i) out += ", ";
    out += '"' + util::escape_debug(args[i]) + '"';
  }
  out += "]";
  return out;
}

}  // namespace app_lib
