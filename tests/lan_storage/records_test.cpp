// The records' JSON forms, byte for byte, and the strict readers of the pairing bodies.
#include "lan_storage/records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "lan_storage/server/pair_bodies.hpp"

namespace {

using namespace app_lib::lan_storage;

// A file has children set to nullopt, so its JSON form carries no children member.
FileNode file(std::string name, std::string path, std::uint64_t size, std::uint64_t at) {
  return FileNode{.name = std::move(name),
                  .path = std::move(path),
                  .isDir = false,
                  .size = size,
                  .modifiedAt = at,
                  .children = std::nullopt};
}

// A directory has size 0 and always has a vector of children, so even an empty one writes
// "children":[].
FileNode dir(std::string name, std::string path, std::uint64_t at, std::vector<FileNode> children) {
  return FileNode{.name = std::move(name),
                  .path = std::move(path),
                  .isDir = true,
                  .size = 0,
                  .modifiedAt = at,
                  .children = std::move(children)};
}

TEST(Records, EveryRecordIsWrittenCompactInFieldOrder) {
  // The largest uint64 used as totalSize shows that the full range is written as exact digits,
  // 18446744073709551615.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // This fingerprintHash is above the int64 range, and it too must come out digit for digit.
  const MountedFolder mount{.id = "mount_1700000000123",
                            .label = "Photos",
                            .path = "/srv/share/Photos",
                            .mountedAt = 1700000000,
                            .fileCount = 3,
                            .totalSize = kMax,
                            .lastMtime = 1699999999,
                            .fingerprintHash = 12345678901234567890ULL};
  // `what` names the failing case; the message text would not.
  struct Case {
    std::string what;
    std::string got;
    std::string want;
  } cases[] = {
      {"server info before any start", to_json_text(ServerInfo{.peerId = "vorna-1", .deviceName = "ANN-PC"}),
       R"({"isRunning":false,"port":42880,"boundAddress":"0.0.0.0","peerId":"vorna-1","deviceName":"ANN-PC",)"
       R"("mountsCount":0,"authMode":"pin"})"},
      {"server info running",
       to_json_text(ServerInfo{.isRunning = true,
                               .port = 42885,
                               .boundAddress = "0.0.0.0",
                               .peerId = "vorna-9",
                               .deviceName = "x",
                               .mountsCount = 2,
                               .authMode = "open"}),
       R"({"isRunning":true,"port":42885,"boundAddress":"0.0.0.0","peerId":"vorna-9","deviceName":"x",)"
       R"("mountsCount":2,"authMode":"open"})"},
      {"mounted folder", to_json_text(mount),
       R"({"id":"mount_1700000000123","label":"Photos","path":"/srv/share/Photos","mountedAt":1700000000,)"
       R"("fileCount":3,"totalSize":18446744073709551615,"lastMtime":1699999999,)"
       R"("fingerprintHash":12345678901234567890})"},
      {"public share: no path, mountedAt last", to_json_text(public_share_info(mount)),
       R"({"id":"mount_1700000000123","label":"Photos","fileCount":3,"totalSize":18446744073709551615,)"
       R"("mountedAt":1700000000})"},
      {"file node has no children member", to_json_text(file("a.txt", "A/a.txt", 5, 7)),
       R"({"name":"a.txt","path":"A/a.txt","isDir":false,"size":5,"modifiedAt":7})"},
      {"empty directory has an empty children array", to_json_text(dir("A", "A", 9, {})),
       R"({"name":"A","path":"A","isDir":true,"size":0,"modifiedAt":9,"children":[]})"},
      {"tree response",
       to_json_text(TreeResponse{.mountId = "mount_1",
                                 .label = "L",
                                 .root = dir("Photos", "", 1, {dir("A", "A", 2, {}), file("b", "b", 3, 4)})}),
       R"({"mountId":"mount_1","label":"L","root":{"name":"Photos","path":"","isDir":true,"size":0,)"
       R"("modifiedAt":1,"children":[{"name":"A","path":"A","isDir":true,"size":0,"modifiedAt":2,)"
       R"("children":[]},{"name":"b","path":"b","isDir":false,"size":3,"modifiedAt":4}]}})"},
      {"pending pair request",
       to_json_text(PendingPairRequest{.requestId = "req_5",
                                       .peerId = "vorna-2",
                                       .deviceName = "Bob",
                                       .pin = "123456",
                                       .createdAt = 100,
                                       .expiresAt = 400,
                                       .failedAttempts = 1}),
       R"({"requestId":"req_5","peerId":"vorna-2","deviceName":"Bob","pin":"123456","createdAt":100,)"
       R"("expiresAt":400,"failedAttempts":1})"},
      {"authorized peer",
       to_json_text(AuthorizedPeer{
           .token = "vorna_tok_ab", .peerId = "vorna-2", .deviceName = "Bob", .createdAt = 100, .expiresAt = 86500}),
       R"({"token":"vorna_tok_ab","peerId":"vorna-2","deviceName":"Bob","createdAt":100,"expiresAt":86500})"},
      {"pair request body", to_json_text(PairReq{.peerId = "vorna-2", .deviceName = "Bob"}),
       R"({"peerId":"vorna-2","deviceName":"Bob"})"},
      {"verify body", to_json_text(VerifyReq{.peerId = "vorna-2", .pin = "000123"}),
       R"({"peerId":"vorna-2","pin":"000123"})"},
      {"pair request response", to_json_text(PairRequestResponse{.status = "pending", .message = "m"}),
       R"({"status":"pending","message":"m"})"},
      {"pair verify response", to_json_text(PairVerifyResponse{.status = "approved", .token = "t", .expiresIn = 86400}),
       R"({"status":"approved","token":"t","expiresIn":86400})"},
      {"texts are JSON-escaped; other bytes stay",
       to_json_text(PairReq{.peerId = "a\"b\\c\n\t\x01/\x7f", .deviceName = "Ann's \xc3\xa9"}),
       "{\"peerId\":\"a\\\"b\\\\c\\n\\t\\u0001/\x7f\",\"deviceName\":\"Ann's \xc3\xa9\"}"},
      {"invalid UTF-8 becomes U+FFFD instead of failing", to_json_text(PairReq{.peerId = "a\xff", .deviceName = ""}),
       "{\"peerId\":\"a\xef\xbf\xbd\",\"deviceName\":\"\"}"},
      {"lists are arrays in the producer's order",
       json_text(to_json(
           std::vector<PublicShareInfo>{{.id = "b", .label = "", .fileCount = 0, .totalSize = 0, .mountedAt = 0},
                                        {.id = "a", .label = "", .fileCount = 0, .totalSize = 0, .mountedAt = 0}})),
       R"([{"id":"b","label":"","fileCount":0,"totalSize":0,"mountedAt":0},)"
       R"({"id":"a","label":"","fileCount":0,"totalSize":0,"mountedAt":0}])"},
      {"empty list", json_text(to_json(std::vector<MountedFolder>{})), "[]"},
  };
  // All cases are checked even after one fails, and each failure is labelled by its `what`.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The tree's text written straight from the records is byte for byte the text of its JSON value.
TEST(Records, TreeTextWrittenDirectlyEqualsTheJsonValuesText) {
  // The name mixes quote, backslash, tab and control bytes with multi-byte sequences. Size is
  // UINT64_MAX, and children are left unset, so no member is written for them.
  FileNode file{.name = "a \"q\" \\ \t\x01\x7f\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80",
                .path = "d/a",
                .isDir = false,
                .size = UINT64_MAX,
                .modifiedAt = 0};
  FileNode empty{
      .name = "e", .path = "d/e", .isDir = true, .size = 0, .modifiedAt = 5, .children = std::vector<FileNode>{}};
  FileNode dir{.name = "d",
               .path = "d",
               .isDir = true,
               .size = 0,
               .modifiedAt = 1700000000,
               .children = std::vector<FileNode>{empty, file}};
  FileNode odd{.name = "\xff\xfe", .path = "", .isDir = false, .size = 3, .modifiedAt = 9};  // invalid UTF-8
  // The label is a case the direct writer must render exactly as the JSON value's writer does.
  const TreeResponse tree{.mountId = "mount_1",
                          .label = "L\u00e4bel</script>",
                          .root = FileNode{.name = "root",
                                           .path = "",
                                           .isDir = true,
                                           .size = 0,
                                           .modifiedAt = 2,
                                           .children = std::vector<FileNode>{dir, odd}}};
  // tree_json_text writes the text without building a JSON value first. It must give the same
  // bytes as json_text(to_json(...)) for the same tree.
  EXPECT_EQ(tree_json_text(tree), json_text(to_json(tree)));
  // Empty strings and a file root with default size and time cover the smallest tree.
  const TreeResponse bare{.mountId = "", .label = "", .root = FileNode{.name = "f", .path = "", .isDir = false}};
  EXPECT_EQ(tree_json_text(bare), json_text(to_json(bare)));
}

// The escapes written by to_json_text must be undone by read_pair_req, so the record compares
// equal after the round trip.
TEST(Records, EscapedDeviceNameReadsBackUnchanged) {
  const PairReq original{.peerId = "vorna-1", .deviceName = "Ann \"the\" \\ PC \xf0\x9f\x98\x80"};
  auto back = read_pair_req(to_json_text(original));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, original);
}

// Accepted bodies show the rules: members in any order, JSON whitespace around them, unknown
// members skipped even when repeated, case-sensitive names, no trimming, escapes decoded, and the
// array form by position. A repeated known member, a null or non-string value, a missing field,
// trailing content, malformed JSON, lone surrogates, raw control bytes or a wrong array length are
// all refused.
TEST(StrictReader, PairRequestBodies) {
  struct Case {
    std::string body;
    std::optional<PairReq> want;  // nothing: refused
  } cases[] = {
      {R"({"peerId":"p","deviceName":"d"})", PairReq{"p", "d"}},
      {R"({"deviceName":"d","peerId":"p"})", PairReq{"p", "d"}},
      {" \t\r\n{ \"peerId\" : \"p\" , \"deviceName\" : \"d\" } \n\r\t", PairReq{"p", "d"}},
      {R"({"peerId":"p","deviceName":"d","version":2})", PairReq{"p", "d"}},
      {R"({"x":{"a":[1,-2.5e+3,true,false,null,"s",{"b":[]}]},"peerId":"p","x":0,"deviceName":"d"})",
       PairReq{"p", "d"}},
      {R"({"peerId":" p ","deviceName":""})", PairReq{" p ", ""}},  // no trimming here
      {R"({"peerId":"a\"b\\c\/\u00e9\ud83d\ude00\n","deviceName":"d"})",
       PairReq{"a\"b\\c/\xc3\xa9\xf0\x9f\x98\x80\n", "d"}},
      {R"(["p","d"])", PairReq{"p", "d"}},
      {" [ \"p\" , \"d\" ] ", PairReq{"p", "d"}},
      {R"({"PeerId":"x","peerId":"p","deviceName":"d"})", PairReq{"p", "d"}},
      // refused
      {R"({"peerId":"p","peerId":"q","deviceName":"d"})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d","deviceName":"d"})", std::nullopt},
      {R"({"peerId":"p","deviceName":null})", std::nullopt},
      {R"({"peerId":1,"deviceName":"d"})", std::nullopt},
      {R"({"peerId":["p"],"deviceName":"d"})", std::nullopt},
      {R"({"peerId":{},"deviceName":"d"})", std::nullopt},
      {R"({"peerId":true,"deviceName":"d"})", std::nullopt},
      {R"({"peerId":"p"})", std::nullopt},
      {R"({"PeerId":"p","deviceName":"d"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d"}{"peerId":"p","deviceName":"d"})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d"} x)", std::nullopt},
      {"{\"peerId\":\"p\",\"deviceName\":\"d\"}\f", std::nullopt},
      {"\xc2\xa0{\"peerId\":\"p\",\"deviceName\":\"d\"}", std::nullopt},
      {R"({"peerId":"p","deviceName":"d",})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d")", std::nullopt},
      {R"({"peerId":"p","deviceName":"d","v":tru})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d","v":01})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d","v":1.})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d","v":[1,]})", std::nullopt},
      {R"({"peerId":"p","deviceName":"d","v":"\x"})", std::nullopt},
      {R"({"peerId":"\ud800","deviceName":"d"})", std::nullopt},
      {R"({"peerId":"\udc00x","deviceName":"d"})", std::nullopt},
      {"{\"peerId\":\"a\x01\",\"deviceName\":\"d\"}", std::nullopt},
      {R"(["p"])", std::nullopt},
      {R"(["p","d","e"])", std::nullopt},
      {R"(["p",1])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("p")", std::nullopt},
      {"12", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  // Accepted bodies must give exactly the expected record. Refused ones must fail with some fault
  // text.
  for (const auto& c : cases) {
    auto got = read_pair_req(c.body);
    if (c.want) {
      ASSERT_TRUE(got) << c.body << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      EXPECT_FALSE(got) << c.body << " was accepted";
      // The fault is read only after a failure; the surrounding EXPECT does not stop the test.
      if (!got) {
        EXPECT_FALSE(got.error().empty());
      }
    }
  }
}

TEST(StrictReader, VerifyBodies) {
  // Member order does not matter, and a pin given as a string keeps its leading zero.
  EXPECT_EQ(read_verify_req(R"({"pin":"012345","peerId":"p"})").value(), (VerifyReq{"p", "012345"}));
  EXPECT_EQ(read_verify_req(R"(["p","012345"])").value(), (VerifyReq{"p", "012345"}));
  // A numeric pin is refused, and so is a body whose pin member is missing.
  EXPECT_FALSE(read_verify_req(R"({"peerId":"p","pin":12345})"));
  EXPECT_FALSE(read_verify_req(R"({"peerId":"p","deviceName":"d"})"));
}

// The `levels - 1` brackets are balanced, so the deepest level counted is exactly `levels`.
std::string nested_body(std::size_t levels) {
  // The record's own object is the first level; the ignored member holds the rest.
  std::string body = R"({"peerId":"p","deviceName":"d","x":)";
  body += std::string(levels - 1, '[');
  body += std::string(levels - 1, ']');
  body += "}";
  return body;
}

TEST(StrictReader, DeepNestingIsRefusedWithoutRecursing) {
  // Exactly kMaxJsonNesting levels are accepted, and one more is refused with a depth fault.
  EXPECT_TRUE(read_pair_req(nested_body(kMaxJsonNesting)));
  auto too_deep = read_pair_req(nested_body(kMaxJsonNesting + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("recursion limit exceeded"), std::string::npos) << too_deep.error();
  // Far beyond any stack: refused, not crashed.
  EXPECT_FALSE(read_pair_req(nested_body(1'000'000)));
  // A million unclosed braces inside an ignored member must also be refused.
  EXPECT_FALSE(read_pair_req(R"({"peerId":"p","deviceName":"d","x":)" + std::string(1'000'000, '{')));
  // The record's object plus kMaxJsonNesting - 1 nested objects reach exactly the limit. This
  // shows that objects count as levels just as arrays do.
  std::string objects = R"({"peerId":"p","deviceName":"d","x":)";
  for (std::size_t i = 1; i < kMaxJsonNesting; ++i) objects += R"({"k":)";
  objects += "0" + std::string(kMaxJsonNesting - 1, '}') + "}";
  EXPECT_TRUE(read_pair_req(objects));
}

}  // namespace
