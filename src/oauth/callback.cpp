/*
 * Turns the first line of one browser request into a fixed reply. For a callback that carries the
 * expected state, it also produces the result handed to the front end. judge_oauth_request first
 * checks that the line was read whole. It then parses the path and query with
 * parse_oauth_request_line and compares the state in constant time. Finally it fills the payload
 * and picks one of three PageLook values, which page_html renders into the reply body.
 */
#include "oauth/callback.hpp"

#include "net/http_text.hpp"
#include "util/percent.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace app_lib::oauth {

namespace {

// Every fixed reply asks for the connection to close; the bad-state reply has no Content-Length,
// so its body ends when the connection closes.
constexpr std::string_view kUnusableLineReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kFaviconReply = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view kNotFoundReply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadStateReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nInvalid OAuth State Parameter";

shell::Json optional_text(const std::optional<std::string>& value) {
  if (!value) return shell::Json(nullptr);
  return shell::Json(*value);
}

// Copies the value out, so the result outlives the query; an absent key and a present empty value
// stay distinct.
std::optional<std::string> find(const OAuthQuery& query, std::string_view key) {
  if (auto it = query.find(key); it != query.end()) return it->second;
  return std::nullopt;
}

// Holds everything that differs between the three result pages; page_html fills one fixed layout
// from these fields.
struct PageLook {
  std::string_view title;
  std::string_view colour;      // the icon colour
  std::string_view colour_rgb;  // the same as "r, g, b"
  std::string_view glyph;
  bool bold_glyph;
  std::string_view heading;
  std::string_view paragraph;
  std::string_view hint;
  int max_width;
  bool success;  // no paragraph margin, a gap above the hint, and the closing script
};

// Shown for any error other than an existing account, and for a callback with neither a secret nor
// a user id.
constexpr PageLook kIncomplete{
    "Vorna \u2014 Authentication Incomplete",
    "#ef4444",
    "239, 68, 68",
    "&#10005;",
    false,
    "Sign In Incomplete",
    "Authentication was cancelled or encountered an account collision. Please return to Vorna to view details or "
    "try another sign in method.",
    "You can safely close this browser tab.",
    420,
    false};
// The glyph is a plain '!' rather than an entity, and bold_glyph adds font-weight 700 to it.
constexpr PageLook kAccountExists{
    "Vorna \u2014 Account Already Exists",
    "#f59e0b",
    "245, 158, 11",
    "!",
    true,
    "Account Already Exists",
    "An account with this email address already exists. Please return to Vorna to sign in with your password or "
    "matching method.",
    "You can safely close this browser tab.",
    440,
    false};
// The only look with success set, so its page carries the script that closes the tab 1.5 seconds
// after load.
constexpr PageLook kSuccess{"Vorna \u2014 Authorization Complete",
                            "#22c55e",
                            "34, 197, 94",
                            "&#10003;",
                            false,
                            "Authorization Complete!",
                            "You're now signed in. You can close this tab and return to Vorna.",
                            "Closing window automatically...",
                            420,
                            true};

// Fields are inserted without escaping, so each must already be valid HTML; the three constants
// hold fixed text only.
std::string page_html(const PageLook& look) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  h += look.title;
  h += "</title>\n<style>\n";
  h += "body{margin:0;font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;"
       "background:#0c0d12;color:#f3f4f6;display:flex;align-items:center;justify-content:center;"
       "min-height:100vh}\n";
  h += ".card{background:#161822;border:1px solid #282b3d;border-radius:16px;padding:36px 32px;"
       "text-align:center;box-shadow:0 16px 40px rgba(0,0,0,0.5);max-width:" +
       std::to_string(look.max_width) + "px}\n";
  h += ".icon{width:56px;height:56px;border-radius:50%;display:flex;align-items:center;justify-content:center;"
       "font-size:24px;margin:0 auto 20px;background:rgba(";
  // With kIncomplete this yields background:rgba(239, 68, 68,0.12) and a border of the same colour
  // at 0.3 opacity.
  h += look.colour_rgb;
  h += ",0.12);border:1px solid rgba(";
  h += look.colour_rgb;
  h += ",0.3);color:";
  h += look.colour;
  if (look.bold_glyph) h += ";font-weight:700";
  h += "}\n";
  h += "h1{font-size:1.25rem;font-weight:700;margin:0 0 10px}\n";
  // success drops the paragraph's bottom margin and instead gives the hint a 20px top margin, so
  // the gap stays the same.
  h += std::string("p{color:#9ca3af;font-size:0.95rem;line-height:1.5;margin:") + (look.success ? "0" : "0 0 20px") +
       "}\n";
  h += std::string(".hint{font-size:0.8rem;color:#6b7280") + (look.success ? ";margin-top:20px" : "") + "}\n";
  h += "</style>\n</head>\n<body>\n<div class=\"card\">\n<div class=\"icon\">";
  h += look.glyph;
  h += "</div>\n<h1>";
  h += look.heading;
  h += "</h1>\n<p>";
  h += look.paragraph;
  h += "</p>\n<div class=\"hint\">";
  h += look.hint;
  h += "</div>\n</div>\n";
  if (look.success)
    h += "<script>window.addEventListener('load',function(){setTimeout(function(){window.close();},1500);});"
         "</script>\n";
  h += "</body>\n</html>\n";
  return h;
}

}  // namespace

// Every key is written even when its value is absent, as JSON null.
shell::Json serialize_oauth_callback_payload(const OAuthCallbackPayload& payload) {
  shell::Json j = shell::Json::object();
  j["user_id"] = optional_text(payload.user_id);
  j["secret"] = optional_text(payload.secret);
  j["error"] = optional_text(payload.error);
  j["state"] = optional_text(payload.state);
  return j;
}

std::string oauth_percent_decode(std::string_view raw) { return util::percent_decode_query_value(raw); }

OAuthQuery parse_oauth_query(std::string_view query) { return util::parse_query_pairs<OAuthQuery>(query); }

// For "GET /callback?state=a HTTP/1.1" the path is "/callback" and the query "state=a"; a target
// without '?' keeps the whole target as path and an empty query.
std::optional<OAuthRequestLine> parse_oauth_request_line(std::string_view first_line) {
  const auto tokens = util::split_unicode_white_space(first_line, 2);
  if (tokens.size() < 2) return std::nullopt;
  const std::string_view target = tokens[1];
  const std::size_t mark = target.find('?');
  OAuthRequestLine line;
  line.path = std::string(target.substr(0, mark));
  if (mark != std::string_view::npos) line.query = parse_oauth_query(target.substr(mark + 1));
  return line;
}

std::optional<std::string> user_id_param_fallback(const OAuthQuery& query) {
  // When both spellings are present, "userId" wins.
  if (auto v = find(query, "userId")) return v;
  return find(query, "user_id");
}

bool oauth_states_equal(std::string_view expected, std::string_view received) {
  // Runs over the expected text whatever the received one holds; only the lengths may show.
  unsigned difference = expected.size() == received.size() ? 0u : 1u;
  // Example: expected "abc" against received "ab" starts with difference 1 for the lengths, yet
  // the loop still runs three times, comparing the third byte with 0. Received bytes past the
  // expected length are never read, but the length check has already marked them.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto r = i < received.size() ? static_cast<unsigned char>(received[i]) : 0u;
    difference |= static_cast<unsigned char>(expected[i]) ^ r;
  }
  volatile unsigned result = difference;  // keeps the loop from being cut short
  return result == 0;
}

std::string oauth_page_reply(OAuthPage page) {
  // Any value other than Success or AccountExists falls through to the incomplete page.
  const PageLook& look = page == OAuthPage::Success         ? kSuccess
                         : page == OAuthPage::AccountExists ? kAccountExists
                                                            : kIncomplete;
  const std::string html = page_html(look);
  // Content-Length counts the page's bytes, as std::string::size does, not its characters.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: " + std::to_string(html.size()) +
         "\r\nConnection: close\r\n\r\n" + html;
}

OAuthVerdict judge_oauth_request(const OAuthRequestBytes& request, std::string_view expected_state) {
  // A line cut at the size bound is never judged by its prefix: a shortened secret must not pass as a result.
  if (!request.line_complete) return {std::string(kUnusableLineReply), std::nullopt};
  const std::string first_line = util::from_utf8_lossy(net::first_line_of(request.bytes));

  auto line = parse_oauth_request_line(first_line);
  if (!line) return {std::string(kUnusableLineReply), std::nullopt};
  // The icon request a browser makes on its own gets an empty 204, so it is neither judged as a
  // callback nor answered with a 404.
  if (line->path == "/favicon.ico") return {std::string(kFaviconReply), std::nullopt};
  // Any path beginning with "/callback" is accepted, including one with further characters after
  // it.
  if (!line->path.starts_with("/callback")) return {std::string(kNotFoundReply), std::nullopt};

  auto state = find(line->query, "state");
  // A missing state is refused like a wrong one and nothing is delivered, so the listener keeps
  // waiting.
  if (!state || !oauth_states_equal(expected_state, *state)) return {std::string(kBadStateReply), std::nullopt};

  OAuthCallbackPayload payload;
  payload.user_id = user_id_param_fallback(line->query);
  payload.secret = find(line->query, "secret");
  payload.error = find(line->query, "error");
  payload.state = std::move(state);

  // Example: error=user_already_exists_x gives the account-exists page; error=access_denied gives
  // the incomplete page; no error with only a user id still gives success.
  OAuthPage page = OAuthPage::Success;
  if (payload.error)
    page = payload.error->find("user_already_exists") != std::string::npos ? OAuthPage::AccountExists
                                                                           : OAuthPage::Incomplete;
  else if (!payload.secret && !payload.user_id) page = OAuthPage::Incomplete;
  // Once the state matches, the payload is delivered with every page, error pages included.
  return {oauth_page_reply(page), std::move(payload)};
}

}  // namespace app_lib::oauth
