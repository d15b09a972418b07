// Splitting one request into its parts: the declared length, the request line, headers, target and query.
#include "lan_storage/http_request.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_lib::lan_storage;

TEST(DeclaredLength, FirstContentLengthLineAtTheStartOfALine) {
  const struct {
    std::string head;
    std::uint64_t declared;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 12},
      {"POST / HTTP/1.1\r\nCONTENT-LENGTH:7\r\n\r\n", 7},
      {"POST / HTTP/1.1\r\nContent-Length: +12\r\n\r\n", 12},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: +\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", 0},  // a blank before the colon hides it
      {"POST / HTTP/1.1\r\n Content-Length: 5\r\n\r\n", 0},  // so does one at the start
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\n", 3},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", 18446744073709551615u},
      {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 0},
      {"content-length: 4\r\n\r\n", 4},  // the request line is a line too
      {"POST / HTTP/1.1\nContent-Length:\t 8 \t\n\n", 8},
      {"POST / HTTP/1.1\r\nX: y\r\n\r\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(declared_content_length(c.head), c.declared) << c.head;
}

TEST(RequestParsing, RequestLineHeadersAndBody) {
  auto r = parse_http_request(
      "get   /api/tree?mount_id=1 HTTP/1.1 extra\r\nHost: a\r\nhost: b\r\nX-A: b:c\r\nno colon here\r\n"
      "  Spaced Name  :  v  \r\n\r\nbody\r\n\r\nmore");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "get");  // case kept
  EXPECT_EQ(r->target, "/api/tree?mount_id=1");
  EXPECT_EQ(r->headers, (HeaderMap{{"host", "b"}, {"x-a", "b:c"}, {"spaced name", "v"}}));
  EXPECT_EQ(r->body, "body\r\n\r\nmore");  // not cut to any declared length
}

TEST(RequestParsing, MissingPartsAndEmptyHeads) {
  auto only_method = parse_http_request("DELETE\r\n\r\n");
  ASSERT_TRUE(only_method);
  EXPECT_EQ(only_method->method, "DELETE");
  EXPECT_EQ(only_method->target, "/");

  auto blank_line = parse_http_request("\n");
  ASSERT_TRUE(blank_line);  // one empty request line: GET /
  EXPECT_EQ(blank_line->method, "GET");
  EXPECT_EQ(blank_line->target, "/");

  EXPECT_FALSE(parse_http_request("\r\n\r\nGET / HTTP/1.1\r\n\r\n"));  // no request line at all

  // Headers stop at the first empty line; without CR LF CR LF the whole text is the head.
  auto no_end = parse_http_request("GET /x HTTP/1.1\nA: 1\n\nB: 2");
  ASSERT_TRUE(no_end);
  EXPECT_EQ(no_end->headers, (HeaderMap{{"a", "1"}}));
  EXPECT_EQ(no_end->body, "");
}

TEST(RequestParsing, UnicodeWhiteSpaceCaseAndInvalidBytes) {
  // U+3000 separates tokens and is trimmed; header names take the full lower-case mapping.
  auto r = parse_http_request("GET\xE3\x80\x80/a\xFF HTTP/1.1\r\nX-\xC3\x89T\xC3\x89: \xC2\xA0v\xC2\xA0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/a\xEF\xBF\xBD");  // U+FFFD for the invalid byte
  EXPECT_EQ(r->headers, (HeaderMap{{"x-\xC3\xA9t\xC3\xA9", "v"}}));
}

TEST(QueryString, PiecesKeysAndValues) {
  EXPECT_EQ(parse_query_string("a=1&&b=%41&a=2&c"), (QueryParams{{"a", "2"}, {"b", "A"}, {"c", ""}}));
  EXPECT_EQ(parse_query_string("x%41=1&p+q=a+b&e=x=y&"), (QueryParams{{"x%41", "1"}, {"p+q", "a b"}, {"e", "x=y"}}));
  EXPECT_EQ(parse_query_string(""), QueryParams{});
  EXPECT_EQ(parse_query_string("&&"), QueryParams{});
}

TEST(LanHttpErrors, MessagesAndKinds) {
  EXPECT_EQ(make_error_code(LanHttpError::payload_too_large).message(), "Payload too large");
  EXPECT_EQ(make_error_code(LanHttpError::headers_too_large).message(), "Headers too large");
  EXPECT_EQ(make_error_code(LanHttpError::write_timed_out).message(), "Stream write timed out");
  EXPECT_EQ(make_error_code(LanHttpError::write_timed_out), std::errc::timed_out);
  EXPECT_EQ(make_error_code(LanHttpError::headers_too_large), std::errc::invalid_argument);
}

}  // namespace
