/*
 * Checks the preparation of plain requests and the scanning of chunked bodies against fixed
 * inputs. prepare_plain_request takes the bytes read so far and returns a head rewritten to end in
 * "Connection: close", the body framing with its length, and the input that follows the head. A
 * refusal comes back as an error. has_lone_cr flags a CR that no LF follows. ChunkedBodyScanner is
 * fed a chunked body in pieces and reports how many bytes of each piece it used, until done()
 * holds.
 */
#include "proxy/plain_request.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace app_lib::proxy {
namespace {

// Each case gives an input and the expected head, framing, length and rest. The rest begins right
// after the head, so the 4 bytes of "bodyNEXT" that the length covers are only "body". A
// "Content-Length: 0" gives no framing. Repeated lengths that agree ("4" and "4, 4") are kept and
// accepted.
TEST(PreparePlainRequest, ReplacesConnectionHeadersAndTellsTheBodyLength) {
  struct Case {
    std::string in, head;
    BodyFraming framing;
    std::uint64_t length;
    std::string rest;
  } cases[] = {
      {"GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: keep-alive\r\nPROXY-CONNECTION: Keep-Alive\r\n\r\n",
       "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n", BodyFraming::None, 0, ""},
      // A folded continuation belongs to the header it continues.
      {"GET / HTTP/1.1\r\nConnection: a,\r\n\tb\r\nX: 1\r\n y\r\n\r\n",
       "GET / HTTP/1.1\r\nX: 1\r\n y\r\nConnection: close\r\n\r\n", BodyFraming::None, 0, ""},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 4, 4\r\n\r\nbodyNEXT",
       "POST / HTTP/1.1\r\nContent-Length: 4\r\ncontent-length: 4, 4\r\nConnection: close\r\n\r\n", BodyFraming::Length,
       4, "bodyNEXT"},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "POST / HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", BodyFraming::None, 0, ""},
      // Chunked wins over a length, which must then not reach the server.
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n0\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\nConnection: close\r\n\r\n", BodyFraming::Chunked, 0,
       "0\r\n"},
  };
  for (const auto& c : cases) {
    auto r = prepare_plain_request(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error();
    EXPECT_EQ(r->head, c.head) << c.in;
    EXPECT_EQ(r->framing, c.framing) << c.in;
    EXPECT_EQ(r->length, c.length) << c.in;
    EXPECT_EQ(r->rest, c.rest) << c.in;
  }
}

// Each of these is refused: a head with no end, lengths that disagree, a negative length, a
// non-numeric length, and a Transfer-Encoding whose last coding is not chunked.
TEST(PreparePlainRequest, RefusesWhatItCannotFrame) {
  for (const char* in :
       {"GET / HTTP/1.1\r\nHost: a\r\n",                                      // no end of head
        "POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",  // conflict
        "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"})
    EXPECT_FALSE(prepare_plain_request(in)) << in;
}

TEST(HasLoneCr, ACrNotBeforeAnLf) {
  EXPECT_FALSE(has_lone_cr("GET / HTTP/1.1\r\nHost: a\r\n\n"));
  EXPECT_TRUE(has_lone_cr("GET / HTTP/1.1\r\nHost: a\rHost: b\r\n"));
  EXPECT_TRUE(has_lone_cr("GET / HTTP/1.1\r"));
}

TEST(PreparePlainRequest, ASecondRequestBehindABareLfStaysOutOfTheHead) {
  // The first head ends at the bare LF; the second request is no part of it and has no framing to follow.
  const std::string smuggled = "GET http://blocked.test/secret HTTP/1.1\r\nHost: blocked.test\r\n\r\n";
  for (const std::string& first :
       std::vector<std::string>{"GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\r\n\n",
                                "GET http://allowed.test/ HTTP/1.1\nHost: allowed.test\n\n"}) {
    // Whether the first head ends in CRLF then LF or uses bare LFs throughout, the head comes back
    // with CRLF line ends.
    auto r = prepare_plain_request(first + smuggled);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->head, "GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r->framing, BodyFraming::None);
    EXPECT_EQ(r->rest, smuggled);
  }
  // A CR that ends no line could end one for the upstream: refused.
  EXPECT_FALSE(
      prepare_plain_request("GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\rHost: blocked.test\r\n\r\n"));
}

// The body has a chunk extension, a hex size "A" (ten bytes) and a trailer line. The request after
// it must be left unused, whether the body is fed in one piece or a byte at a time.
TEST(ChunkedBodyScanner, FindsTheEndFedWholeOrByteByByte) {
  const std::string body = "4\r\nWiki\r\nA;ext=\"v\"\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string after = "GET / HTTP/1.1\r\n";
  {
    ChunkedBodyScanner s;
    auto used = s.feed(body + after);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, body.size());
    EXPECT_TRUE(s.done());
  }
  ChunkedBodyScanner s;
  std::size_t total = 0;
  for (char c : body + after) {
    // Feeding stops at done(), so a byte of the next request is never offered. The count of used
    // bytes must still match the body's size.
    if (s.done()) break;
    auto used = s.feed(std::string_view(&c, 1));
    ASSERT_TRUE(used);
    total += *used;
  }
  EXPECT_EQ(total, body.size());
  EXPECT_TRUE(s.done());
}

TEST(ChunkedBodyScanner, RefusesMalformedBodies) {
  // Refused: a size that is not hex, chunk data not followed by CRLF ("Wiki" then "XX"), a size
  // line over kChunkLineLimit, and a trailer over kChunkTrailerLimit.
  for (std::string bad : std::vector<std::string>{"z\r\n", "4\r\nWikiXX\r\n", std::string(kChunkLineLimit + 1, '1'),
                                                  "0\r\n" + std::string(kChunkTrailerLimit + 1, 'x')}) {
    ChunkedBodyScanner s;
    EXPECT_FALSE(s.feed(bad)) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace app_lib::proxy
