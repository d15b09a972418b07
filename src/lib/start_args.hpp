#pragma once
// The command-line rules of a first start (the setup hook) and of a second start (the hand-over).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib {

inline constexpr std::string_view kUrlPrefix = "vorna://";
inline constexpr std::string_view kJumpSwitch = "--jump";

// Removes every ' and " at both ends; quotes inside stay.
std::string_view trim_quotes(std::string_view text);

enum class JumpAction { Play, Pause };

// "--jump" anywhere plus "play" or "pause" anywhere (whole arguments, case-sensitive); "play" wins.
std::optional<JumpAction> find_jump_action(const std::vector<std::string>& args);
std::string_view jump_payload(JumpAction action);  // "vorna://play" / "vorna://pause"

// Trimmed arguments that start with the URL prefix (the prefix alone counts). A first start also refuses a
// URL containing "--jump"; a second start forwards it.
std::vector<std::string> first_start_urls(const std::vector<std::string>& args);
std::vector<std::string> second_start_urls(const std::vector<std::string>& args);

// ["a", "b\"c"]: each text quoted and escaped by util::escape_debug (C0 and C1 controls and DEL as \u{..},
// invalid UTF-8 shown lossily).
std::string format_args_list(const std::vector<std::string>& args);

}  // namespace app_lib
