// Reading what a peer's locker server answers: the pairing replies, the share list and folder trees, with the
// fault descriptions the commands quote.
#include "lan_storage/peers/peer_replies.hpp"

#include <gtest/gtest.h>

namespace {

using namespace app_lib::lan_storage;

// Builds one directory node as JSON text, with its name reused as its path. `extra` goes in just
// before the closing brace, so callers start it with a comma. Through it they add a children
// member, or repeat a member that the node already has.
std::string node(std::string_view name, std::string_view extra = "") {
  return R"({"name":")" + std::string(name) + R"(","path":")" + std::string(name) +
         R"(","isDir":true,"size":0,"modifiedAt":7)" + std::string(extra) + "}";
}

// A tree whose deepest node lies `levels` below the root.
std::string tree_of_depth(int levels) {
  // The leaf is built first and each pass wraps it in one more "d" node. With levels = 2 this
  // gives d, then d, then leaf, two steps below the root.
  std::string inner = node("leaf", R"(,"children":[])");
  for (int i = 0; i < levels; ++i) inner = node("d", R"(,"children":[)" + inner + "]");
  // The response object adds one level above the root node. Each step down adds a children array
  // and a node object, so nesting is 2 + 2 × depth at a node, plus one for the leaf's own empty
  // children array.
  return R"({"mountId":"mount_1","label":"Share","root":)" + inner + "}";
}

// Replies are read from an object by member name, with unknown members skipped, or from an array
// by position. Faults come back as text and are checked only by their start.
TEST(PeerReplies, PairingReplies) {
  EXPECT_EQ(read_pair_request_response(R"({"status":"pending","message":"Enter the PIN","x":[1]})").value().message,
            "Enter the PIN");
  // The array form takes status first and message second.
  EXPECT_EQ(read_pair_request_response(R"(["active","Already waiting"])").value().status, "active");
  auto verified = read_pair_verify_response(R"({"status":"approved","token":"vorna_tok_1","expiresIn":86400})");
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->token, "vorna_tok_1");
  EXPECT_EQ(verified->expiresIn, 86400u);
  // The verify reply's array form needs exactly three items: status, token and expiresIn.
  EXPECT_EQ(read_pair_verify_response(R"(["denied","t",0])").value().status, "denied");

  // Only the start of each fault is given, because the full text goes on to quote the position
  // where reading stopped.
  struct Case {
    std::string body;
    std::string fault_starts;
  } faults[] = {
      {R"({"status":"approved","expiresIn":86400})", "missing field `token` at line 1 column "},
      {R"({"status":"approved","token":7,"expiresIn":86400})", "invalid type: integer, expected a string"},
      {R"({"status":"approved","token":"t","expiresIn":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"status":"approved","token":"t","expiresIn":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"status":"a","token":"t","token":"u","expiresIn":1})", "duplicate field `token`"},
      {R"("approved")", "invalid type: string, expected struct PairVerifyResponse"},
      {R"(["approved","t"])", "invalid length 2, expected struct PairVerifyResponse with 3 elements"},
      {"", "invalid type: end of input, expected struct PairVerifyResponse"},
      {"{\"status\":\"a\",\n\"token\":\"t\",\n\"expiresIn\":1} x", "trailing characters at line 3 column 15"},
  };
  // Every body must be refused, and its fault must begin with the expected words. The body and the
  // actual text are printed when it does not.
  for (const auto& f : faults) {
    auto r = read_pair_verify_response(f.body);
    ASSERT_FALSE(r) << f.body;
    EXPECT_TRUE(r.error().starts_with(f.fault_starts)) << f.body << " gave: " << r.error();
  }
  // A JSON null is a type fault here too, and the fault names the request reply's struct.
  EXPECT_TRUE(read_pair_request_response("null").error().starts_with(
      "invalid type: null, expected struct PairRequestResponse"));
}

TEST(PeerReplies, ShareLists) {
  // Whitespace around the array is accepted, and an empty array gives an empty list.
  EXPECT_TRUE(read_public_shares(" [ ] ").value().empty());
  auto shares = read_public_shares(
      R"([{"id":"mount_1","label":"Photos","fileCount":3,"totalSize":1024,"mountedAt":1700000000,"path":"C:\\x"}])");
  ASSERT_TRUE(shares) << shares.error();
  ASSERT_EQ(shares->size(), 1u);
  EXPECT_EQ(json_text(to_json(*shares)),  // the unknown "path" is dropped
            R"([{"id":"mount_1","label":"Photos","fileCount":3,"totalSize":1024,"mountedAt":1700000000}])");

  // 18446744073709551616 is 2^64, one past the largest uint64, so it is refused as a value rather
  // than wrapped.
  struct Case {
    std::string body;
    std::string fault_starts;
  } faults[] = {
      {"[] x", "trailing characters"},
      {R"([{"id":"m","label":"l","fileCount":1,"totalSize":2}])", "missing field `mountedAt`"},
      {R"({"id":"m"})", "invalid type: map, expected a sequence"},
      {R"([{"id":"m","label":"l","fileCount":1,"totalSize":2,"mountedAt":3},])",
       "invalid type: character `]`, expected struct PublicShareInfo"},
      {R"([{"id":"m","label":"l","fileCount":18446744073709551616,"totalSize":2,"mountedAt":3}])",
       "invalid value: integer"},
      {"[", "invalid type: end of input, expected struct PublicShareInfo"},
      {"[[]]", "invalid type: sequence, expected struct PublicShareInfo"},
  };
  for (const auto& f : faults) {
    auto r = read_public_shares(f.body);
    ASSERT_FALSE(r) << f.body;
    EXPECT_TRUE(r.error().starts_with(f.fault_starts)) << f.body << " gave: " << r.error();
    // Each body here is one line, so every fault must also carry a line-1 position.
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

// The root has three children that differ only in how children is sent: an empty array, null, or
// no member at all.
TEST(PeerReplies, TreesKeepTheChildrenListsAsSent) {
  const std::string body = R"({"mountId":"mount_1","label":"Share","extra":{"a":1},"root":)" +
                           node("", R"(,"children":[)" + node("empty", R"(,"children":[])") + "," +
                                        node("none", R"(,"children":null)") + "," + node("absent") + "]") +
                           "}";
  auto tree = read_tree_response(body);
  ASSERT_TRUE(tree) << tree.error();
  const auto& kids = tree->root.children.value();
  ASSERT_EQ(kids.size(), 3u);
  // An empty array stays an empty vector, which is different from having no list.
  EXPECT_EQ(kids[0].children, std::vector<FileNode>{});
  // Null and an absent member both come back as no list, so the two are not told apart after
  // reading.
  EXPECT_FALSE(kids[1].children);
  EXPECT_FALSE(kids[2].children);
  // Written back, unknown members such as "extra" are gone. The empty list keeps "children":[],
  // and the member-less nodes write no children member.
  const std::string text = json_text(to_json(*tree));
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_NE(text.find(R"("name":"empty","path":"empty","isDir":true,"size":0,"modifiedAt":7,"children":[]})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("name":"none","path":"none","isDir":true,"size":0,"modifiedAt":7})"), std::string::npos);

  // This reads `.error()` directly, so it holds only for bodies that must fail.
  auto faulty = [](std::string b) { return read_tree_response(b).error(); };
  EXPECT_TRUE(faulty(R"({"mountId":"m","label":"l"})").starts_with("missing field `root`"));
  EXPECT_TRUE(faulty(R"({"mountId":"m","label":"l","root":[]})")
                  .starts_with("invalid type: sequence, expected struct FileNode"));
  EXPECT_TRUE(faulty(R"({"mountId":"m","label":"l","root":)" + node("x", R"(,"children":{})") + "}")
                  .starts_with("invalid type: map, expected a sequence"));
  EXPECT_TRUE(faulty(R"({"mountId":"m","label":"l","root":)" + node("x", R"(,"isDir":false)") + "}")
                  .starts_with("duplicate field `isDir`"));
  // A number is not taken as a boolean, even 1.
  EXPECT_TRUE(faulty(R"({"mountId":"m","label":"l","root":{"name":"x","path":"x","isDir":1,"size":0,"modifiedAt":0}})")
                  .starts_with("invalid type: integer, expected a boolean"));
}

TEST(PeerReplies, TreeNestingEndsAt127Levels) {
  // The leaf sits 62 below the root, so its empty children array is at 2 + 2 × 62 + 1 = 127
  // levels, exactly the limit.
  auto deepest = read_tree_response(tree_of_depth(62));
  ASSERT_TRUE(deepest) << deepest.error();
  const FileNode* n = &deepest->root;
  int levels = 0;
  // The walk follows the first child until it reaches a list that is empty or absent. The leaf's
  // empty list ends it after 62 steps.
  while (n->children && !n->children->empty()) {
    n = &n->children->front();
    ++levels;
  }
  EXPECT_EQ(levels, 62);

  // One more step puts the leaf's array at 129 levels, beyond the limit.
  auto too_deep = read_tree_response(tree_of_depth(63));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(too_deep.error().starts_with("recursion limit exceeded at line 1 column ")) << too_deep.error();

  // Unknown members count as well, and are walked without recursion however deep they go.
  const std::string hidden = R"({"mountId":"m","label":"l","x":)" + std::string(200'000, '[') + "}";
  // The brackets are never closed, yet the fault reported is the depth, which is reached before
  // the end of input.
  EXPECT_TRUE(read_tree_response(hidden).error().starts_with("recursion limit exceeded"));
  // `levels - 2` balanced brackets bring the total depth to `levels`. The checks below show that
  // share lists stop at the same 127 as trees.
  auto share_with_levels = [](std::size_t levels) {  // the list and the share are the first two
    return R"([{"id":"m","label":"l","fileCount":1,"totalSize":2,"mountedAt":3,"x":)" + std::string(levels - 2, '[') +
           std::string(levels - 2, ']') + "}]";
  };
  EXPECT_TRUE(read_public_shares(share_with_levels(127)));
  EXPECT_TRUE(read_public_shares(share_with_levels(128)).error().starts_with("recursion limit exceeded"));
}

// What one reply may build is bounded by its records: tree nodes below the root, or shares of a list.
TEST(PeerReplies, RecordsOfOneReplyAreBounded) {
  // The root holds `children` file nodes directly, and each of them counts as one record.
  auto flat_tree = [](std::size_t children) {
    std::string body =
        R"({"mountId":"m","label":"l","root":{"name":"","path":"","isDir":true,"size":0,"modifiedAt":0,"children":[)";
    for (std::size_t i = 0; i < children; ++i)
      body += std::string(i ? "," : "") + R"({"name":"","path":"","isDir":false,"size":0,"modifiedAt":0})";
    return body + "]}}";
  };
  // Exactly kMaxReplyRecords children are accepted; one more is refused. The fault quotes 131072
  // as the limit.
  auto fits = read_tree_response(flat_tree(kMaxReplyRecords));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->root.children->size(), kMaxReplyRecords);
  auto over = read_tree_response(flat_tree(kMaxReplyRecords + 1));
  ASSERT_FALSE(over);
  // Only the first 100 characters of the fault are printed if the check fails.
  EXPECT_TRUE(over.error().starts_with("record limit exceeded (more than 131072 records) at line 1 column "))
      << over.error().substr(0, 100);
  // A deep tree counts as much as a wide one.
  std::string nested =
      R"({"mountId":"m","label":"l","root":{"name":"","path":"","isDir":true,"size":0,"modifiedAt":0,"children":[)";
  std::string closing = "]}}";
  // There are 40 nested directories, each holding kMaxReplyRecords / 40 = 3276 files. That makes
  // 40 × 3276 + 40 + 1 = 131081 records, over the limit even though no single list is long.
  for (std::size_t i = 0; i < 40; ++i) {
    nested += R"({"name":"","path":"","isDir":true,"size":0,"modifiedAt":0,"children":[)";
    for (std::size_t k = 0; k < kMaxReplyRecords / 40; ++k)
      nested += R"({"name":"","path":"","isDir":false,"size":0,"modifiedAt":0},)";
    // One `]}` is added per level opened, so the closers match the 40 openers plus the root.
    closing = "]}" + closing;
  }
  // The last file has no trailing comma, so it ends the innermost list cleanly.
  nested += R"({"name":"","path":"","isDir":false,"size":0,"modifiedAt":0})" + closing;
  EXPECT_TRUE(read_tree_response(nested).error().starts_with("record limit exceeded"));

  auto shares = [](std::size_t n) {
    std::string body = "[";
    for (std::size_t i = 0; i < n; ++i)
      body += std::string(i ? "," : "") + R"({"id":"","label":"","fileCount":0,"totalSize":0,"mountedAt":0})";
    return body + "]";
  };
  // A share list is capped at the same record count as a tree.
  EXPECT_EQ(read_public_shares(shares(kMaxReplyRecords)).value().size(), kMaxReplyRecords);
  EXPECT_TRUE(read_public_shares(shares(kMaxReplyRecords + 1)).error().starts_with("record limit exceeded"));
}

}  // namespace
