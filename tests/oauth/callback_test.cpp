// Judging one browser request: the request line, the query, the state check, the replies and the pages.
#include "oauth/callback.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_lib::oauth;
using shell::Json;

// The request is treated as a complete read (second field true), with "S" as the expected state
// unless a case gives another.
OAuthVerdict judge(std::string bytes, std::string_view expected = "S") {
  return judge_oauth_request(OAuthRequestBytes{std::move(bytes), true}, expected);
}
// This builds the smallest usable request: a request line and a Host header.
std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

const std::string kUnusable = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kFavicon = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kBadState =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nInvalid OAuth State Parameter";

// Pinning the byte counts, each CR LF counting two, makes any change to these fixed replies
// visible.
TEST(OAuthFixedReplies, LengthsAreTheWireBytes) {
  EXPECT_EQ(kUnusable.size(), 66u);
  EXPECT_EQ(kFavicon.size(), 46u);
  EXPECT_EQ(kNotFound.size(), 64u);
  EXPECT_EQ(kBadState.size(), 102u);
}

// Each case must get its reply without delivering a result. Empty and blank first lines are
// unusable. The favicon gets 204 even with a query. "/Callback" and "/auth/callback" are not
// found. Under /callback, a missing, different-case, longer, empty or escaped-key state is
// refused, and with two states the later one ("T") is compared.
TEST(OAuthJudge, RequestsThatAreNotAResultLeaveTheListenerRunning) {
  struct Case {
    std::string request;
    const std::string& reply;
  } cases[] = {
      {"GET\r\n\r\n", kUnusable},
      {"", kUnusable},
      {"   \r\n", kUnusable},
      {get("/favicon.ico"), kFavicon},
      {get("/favicon.ico?state=S&userId=U"), kFavicon},
      {get("/favicon.icon"), kNotFound},
      {get("/"), kNotFound},
      {get("/Callback?state=S&userId=U"), kNotFound},
      {get("/auth/callback?state=S&userId=U"), kNotFound},
      {get("/callback?userId=U&secret=K"), kBadState},
      {get("/callback?state=s&userId=U"), kBadState},   // differs only in case
      {get("/callback?state=S2&userId=U"), kBadState},  // longer
      {get("/callback?state=&userId=U"), kBadState},
      {get("/callback?st%61te=S&userId=U"), kBadState},        // an escaped key is another key
      {get("/callback?state=S&state=T&userId=U"), kBadState},  // the later value counts
  };
  for (const auto& c : cases) {
    auto v = judge(c.request);
    EXPECT_EQ(v.reply, c.reply) << c.request;
    EXPECT_FALSE(v.delivered) << c.request;
  }
}

// Each delivered case picks a page: Success when a user id or secret is present without an error,
// Incomplete when neither is present or an error is, and AccountExists when the error holds
// user_already_exists, even inside a longer text. `userId` beats `user_id` whatever their order.
// "/callback/" and "/callback/done" are accepted like "/callback".
TEST(OAuthJudge, ChoosesThePageAndCarriesTheValues) {
  struct Case {
    std::string target;
    OAuthPage page;
    Json event;
  } cases[] = {
      {"/callback?state=S&userId=U&secret=K",
       OAuthPage::Success,
       {{"user_id", "U"}, {"secret", "K"}, {"error", nullptr}, {"state", "S"}}},
      {"/callback?state=S&user_id=U&secret=K",
       OAuthPage::Success,
       {{"user_id", "U"}, {"secret", "K"}, {"error", nullptr}, {"state", "S"}}},
      {"/callback?user_id=B&userId=A&state=S",
       OAuthPage::Success,
       {{"user_id", "A"}, {"secret", nullptr}, {"error", nullptr}, {"state", "S"}}},
      {"/callback?state=S&secret=",
       OAuthPage::Success,  // present, even if empty
       {{"user_id", nullptr}, {"secret", ""}, {"error", nullptr}, {"state", "S"}}},
      {"/callback?state=S",
       OAuthPage::Incomplete,
       {{"user_id", nullptr}, {"secret", nullptr}, {"error", nullptr}, {"state", "S"}}},
      {"/callback?state=S&error=access_denied&userId=U",
       OAuthPage::Incomplete,
       {{"user_id", "U"}, {"secret", nullptr}, {"error", "access_denied"}, {"state", "S"}}},
      {"/callback?state=S&error=",
       OAuthPage::Incomplete,
       {{"user_id", nullptr}, {"secret", nullptr}, {"error", ""}, {"state", "S"}}},
      {"/callback?state=S&error=user_already_exists",
       OAuthPage::AccountExists,
       {{"user_id", nullptr}, {"secret", nullptr}, {"error", "user_already_exists"}, {"state", "S"}}},
      {"/callback/done?state=S&error=oauth:user_already_exists+(409)",
       OAuthPage::AccountExists,
       {{"user_id", nullptr}, {"secret", nullptr}, {"error", "oauth:user_already_exists (409)"}, {"state", "S"}}},
      {"/callback/?state=S&secret=a%2Fb%3D",
       OAuthPage::Success,
       {{"user_id", nullptr}, {"secret", "a/b="}, {"error", nullptr}, {"state", "S"}}},
  };
  for (const auto& c : cases) {
    auto v = judge(get(c.target));
    ASSERT_TRUE(v.delivered) << c.target;
    EXPECT_EQ(v.reply, oauth_page_reply(c.page)) << c.target;
    // Serializing the delivered result must give the event payload exactly, with absent values as
    // null and every key present.
    EXPECT_EQ(serialize_oauth_callback_payload(*v.delivered).dump(), c.event.dump()) << c.target;
  }
}

TEST(OAuthJudge, OnlyTheFirstLineCounts) {
  // No method check, no version needed, any white space between tokens, a bare LF or no line end at all.
  for (const char* request :
       {"POST /callback?state=S&userId=U\r\n", "GET\t/callback?state=S&userId=U  \n", "x /callback?state=S&userId=U",
        "GET /callback?state=S&userId=U HTTP/1.1 extra\r\n", "GET\xC2\xA0/callback?state=S&userId=U\r\n"}) {
    // Each request must be delivered despite an odd method, tab or extra spaces, extra words, a
    // bare LF, or no line end.
    EXPECT_TRUE(judge(request).delivered) << request;
  }
  // A query on a later line is not looked at.
  EXPECT_EQ(judge("GET /callback\r\nGET /callback?state=S&userId=U\r\n").reply, kBadState);
  // Without a line end the whole text is the line; a CR at its end is white space like any other.
  auto v = judge("GET /callback?userId=U&state=S\r");
  ASSERT_TRUE(v.delivered);
  EXPECT_EQ(v.delivered->state, "S");
}

// `false` marks a read that stopped at `kRequestLineLimit` before the line ended. Such a read is
// refused even though its prefix parses, since delivering it would carry a cut secret.
TEST(OAuthJudge, ALineCutAtTheSizeBoundIsRefusedNotJudged) {
  // What a single 4 KiB read of a longer line would hold: a valid prefix with a shortened secret.
  std::string prefix = "GET /callback?state=S&userId=U&secret=" + std::string(kRequestLineLimit, 'k');
  prefix.resize(kRequestLineLimit);
  auto v = judge_oauth_request(OAuthRequestBytes{prefix, false}, "S");
  EXPECT_EQ(v.reply, kUnusable);
  EXPECT_FALSE(v.delivered);
}

// In values, bytes that are not UTF-8 are replaced without dropping the valid ones: "%FF%41" keeps
// its "A", and a cut sequence at the end of the secret is replaced too.
TEST(OAuthJudge, ValuesOutsideUtf8AreReplaced) {
  auto v = judge(get("/callback?state=S&userId=%FF%41&secret=\xE2\x82"));
  ASSERT_TRUE(v.delivered);
  EXPECT_EQ(*v.delivered->user_id,
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(*v.delivered->secret, "\xEF\xBF\xBD");
  // An invalid byte in the state itself never matches.
  EXPECT_EQ(judge(get("/callback?state=S%FF"), "S\xFF").reply, kBadState);
}

// Empty pieces between `&` are skipped. A key without `=` gets an empty value, only the first `=`
// splits, an empty key is kept, and a repeated key keeps its last value. Keys are not decoded
// ("a+b", "%41"), while values are ("c+d" gives "c d").
TEST(OAuthQueryParsing, KeysAsWrittenValuesDecoded) {
  EXPECT_EQ(parse_oauth_query(""), OAuthQuery{});
  EXPECT_EQ(parse_oauth_query("&&a=1&&"), (OAuthQuery{{"a", "1"}}));
  EXPECT_EQ(parse_oauth_query("flag&b=x=y&=v"), (OAuthQuery{{"flag", ""}, {"b", "x=y"}, {"", "v"}}));
  EXPECT_EQ(parse_oauth_query("a=1&a=2"), (OAuthQuery{{"a", "2"}}));
  EXPECT_EQ(parse_oauth_query("a+b=c+d&%41=1"), (OAuthQuery{{"a+b", "c d"}, {"%41", "1"}}));

  // Only the first `?` splits path from query, so "1?y" stays the value of x. A target without a
  // query gives an empty query, and a line with no target gives no result.
  auto line = parse_oauth_request_line("GET /callback?x=1?y HTTP/1.1");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->path, "/callback");
  EXPECT_EQ(line->query, (OAuthQuery{{"x", "1?y"}}));
  EXPECT_EQ(parse_oauth_request_line("GET /path")->query, OAuthQuery{});
  EXPECT_FALSE(parse_oauth_request_line("GET"));
}

TEST(OAuthQueryParsing, PercentDecoding) {
  // `+` becomes a space, and hex escapes work in either case. Escapes that are short or not hex
  // stay as written ("100%", "%4", "%zz"). In "%%41" the first `%` is kept and "%41" decodes.
  // "%2B" yields a literal `+`.
  const std::pair<const char*, const char*> cases[] = {
      {"a%20b", "a b"}, {"a+b", "a b"}, {"%41", "A"}, {"%4a%4A", "JJ"},        {"100%", "100%"}, {"%4", "%4"},
      {"%zz", "%zz"},   {"%%41", "%A"}, {"%2B", "+"}, {"%e2%80%94", "\u2014"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(oauth_percent_decode(in), out) << in;
}

// States are equal only with the same length and bytes. A trailing NUL makes "abc" differ, and two
// empty states are equal.
TEST(OAuthStateCompare, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(oauth_states_equal("abc", "abc"));
  EXPECT_TRUE(oauth_states_equal("", ""));
  for (const char* other : {"abd", "ab", "abcd", "ABC", ""}) EXPECT_FALSE(oauth_states_equal("abc", other));
  EXPECT_FALSE(oauth_states_equal("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(oauth_states_equal("a", std::string_view("a\0", 2)));
}

TEST(OAuthPages, ReplyHeadsMatchTheirPages) {
  struct Case {
    OAuthPage page;
    const char* title;
    const char* heading;
    const char* hint;
  } cases[] = {
      {OAuthPage::Incomplete, "Vorna \u2014 Authentication Incomplete", "Sign In Incomplete",
       "You can safely close this browser tab."},
      {OAuthPage::AccountExists, "Vorna \u2014 Account Already Exists", "Account Already Exists",
       "You can safely close this browser tab."},
      {OAuthPage::Success, "Vorna \u2014 Authorization Complete", "Authorization Complete!",
       "Closing window automatically..."},
  };
  for (const auto& c : cases) {
    const std::string reply = oauth_page_reply(c.page);
    // The Content-Length value sits between this prefix and the next CR LF, and is compared with
    // the body's byte count.
    const std::string head_prefix = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nContent-Length: ";
    ASSERT_TRUE(reply.starts_with(head_prefix));
    const auto head_end = reply.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string body = reply.substr(head_end + 4);
    const std::string length =
        reply.substr(head_prefix.size(), reply.find("\r\n", head_prefix.size()) - head_prefix.size());
    EXPECT_EQ(std::stoul(length), body.size()) << c.title;  // the em dash counts three bytes
    EXPECT_TRUE(reply.substr(0, head_end).ends_with("\r\nConnection: close"));
    EXPECT_TRUE(body.starts_with("<!DOCTYPE html>"));
    EXPECT_NE(body.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(body.find(std::string("<title>") + c.title + "</title>"), std::string::npos) << c.title;
    EXPECT_NE(body.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos) << c.title;
    EXPECT_NE(body.find(c.hint), std::string::npos) << c.title;
    // Only the Success page closes its window by script.
    EXPECT_EQ(body.find("window.close()") != std::string::npos, c.page == OAuthPage::Success) << c.title;
  }
}

}  // namespace
