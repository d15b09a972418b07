#pragma once
// Argument reading shared by the built-in facilities, so every command rejects bad arguments in the
// dispatcher's form: "invalid args `key` for command `name`: ...".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::facilities {

std::string args_error(std::string_view command, std::string_view key, std::string_view message);

// The value under `key`, or null when it is absent or null; an error when the call carries bytes.
Result<const Json*> lookup(const Invoke& call, std::string_view command, std::string_view key);

Result<std::string> required_string(const Invoke& call, std::string_view command, std::string_view key);
Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view command, std::string_view key);
Result<std::uint64_t> required_id(const Invoke& call, std::string_view command, std::string_view key);

Result<std::optional<std::uint64_t>> optional_id(const Invoke& call, std::string_view command, std::string_view key);
Result<bool> required_bool(const Invoke& call, std::string_view command, std::string_view key);
Result<std::optional<bool>> optional_bool(const Invoke& call, std::string_view command, std::string_view key);
Result<std::optional<double>> optional_number(const Invoke& call, std::string_view command, std::string_view key);
// A string of at most `max_bytes` bytes.
Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view command, std::string_view key,
                                                 std::size_t max_bytes);
Result<std::string> required_text(const Invoke& call, std::string_view command, std::string_view key,
                                  std::size_t max_bytes);
// An array of at most `max_items` unsigned integers (ids); the length is checked before any element.
Result<std::vector<std::uint64_t>> id_list(const Invoke& call, std::string_view command, std::string_view key,
                                           std::size_t max_items);
// An array of at most `max_bytes` numbers 0-255, or the call's bytes body when `key` is absent from it.
Result<std::vector<std::uint8_t>> byte_list(const Invoke& call, std::string_view command, std::string_view key,
                                            std::size_t max_bytes);

// The "payload" member of an object body, else null.
Json payload_of(const Invoke& call);

void answer(const Resolver& r, const Result<Json>& outcome);

}  // namespace shell::facilities

// ---- readers of the window, webview, app and path facilities
namespace shell::facilities {

// A JSON number under `key` that is finite and within [min, max].
Result<double> required_number(const Invoke& call, std::string_view command, std::string_view key, double min,
                               double max);
// A string under `key` of at most `max_bytes` bytes, absent allowed.
Result<std::optional<std::string>> optional_bounded_string(const Invoke& call, std::string_view command,
                                                           std::string_view key, std::size_t max_bytes);
Result<std::string> required_bounded_string(const Invoke& call, std::string_view command, std::string_view key,
                                            std::size_t max_bytes);
// "Command <command> is only available on <platform>": for a granted command of another operating system.
std::string other_platform_message(std::string_view command, std::string_view platform);

}  // namespace shell::facilities
// ---- end of the readers of the window, webview, app and path facilities
