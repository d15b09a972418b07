#pragma once
// What the sign-in listener makes of one browser request: the request line, the state check, the reply and
// the result for the front end. No I/O here; the listener reads and writes (listener.hpp).
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace app_lib::oauth {

// What the front end receives as "oauth-callback". The secret is passed on, never kept or shown.
struct OAuthCallbackPayload {
  std::optional<std::string> user_id{};
  std::optional<std::string> secret{};
  std::optional<std::string> error{};
  std::optional<std::string> state{};
};

// {"user_id","secret","error","state"} in this order, each a string or null.
shell::Json serialize_oauth_callback_payload(const OAuthCallbackPayload& payload);

inline constexpr std::string_view kTimedOutError = "Sign in timed out after 5 minutes.";

// Keys as written (not decoded), values decoded; a later key replaces an earlier one.
using OAuthQuery = std::map<std::string, std::string, std::less<>>;

struct OAuthRequestLine {
  std::string path;
  OAuthQuery query;
};

// Nothing when the line has fewer than two white-space separated tokens; the second is the target.
std::optional<OAuthRequestLine> parse_oauth_request_line(std::string_view first_line);
OAuthQuery parse_oauth_query(std::string_view query);
std::string oauth_percent_decode(std::string_view raw);
// "userId", else "user_id", else nothing.
std::optional<std::string> user_id_param_fallback(const OAuthQuery& query);

// Equal texts, in a time that does not depend on where they first differ.
bool oauth_states_equal(std::string_view expected, std::string_view received);

// The request line may not be longer than this (its line end included).
inline constexpr std::size_t kRequestLineLimit = 4096;

// What was read of a request before it is judged.
struct OAuthRequestBytes {
  std::string bytes;
  bool line_complete = false;  // a line end arrived, or the client ended its side after sending something
};

struct OAuthVerdict {
  std::string reply;                              // the bytes to send
  std::optional<OAuthCallbackPayload> delivered;  // set for a callback with the right state: the listener ends
};

// Judges one request: the fixed replies, the state check, the result page.
OAuthVerdict judge_oauth_request(const OAuthRequestBytes& request, std::string_view expected_state);

// The result pages as sent (the whole reply, head and page).
enum class OAuthPage { Incomplete, AccountExists, Success };
std::string oauth_page_reply(OAuthPage page);

}  // namespace app_lib::oauth
