// The asset table the build makes of tests/fixtures/assets, and the page server over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "config/assets.hpp"
#include "support/fake_random.hpp"
#include "support/temp_dir.hpp"

namespace vorna_fixtures {
app_lib::config::AssetTable fixture_asset_table();
}

namespace {

using testsupport::CountingRandom;
using testsupport::FailingRandom;

using namespace app_lib::config;
namespace fs = std::filesystem;

// Fixture folder the build turned into the table; each key is a path under it with a leading "/".
const fs::path kFolder = fs::path(VORNA_FIXTURES_DIR) / "assets";

// Maps a table key back to its file on disk by dropping the key's leading "/", so it is only given
// real keys.
std::string on_disk(std::string_view key) { return testsupport::read_file(kFolder / std::string(key.substr(1))); }

// Copies the bytes into a string one for one, so decoded assets and disk contents compare as text,
// CR and NUL bytes included.
std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The window size a Brotli stream header declares (RFC 7932, 9.1).
int window_bits(std::span<const std::uint8_t> stream) {
  // -1 means no window size can be read; an empty stream gives it here.
  if (stream.empty()) return -1;
  const unsigned b = stream[0];
  // The low bit of the first byte picks the header form, and when it is clear the window is 16
  // bits. For the 22-bit streams the tests expect, a first byte of 0x0B has the low bit set and
  // bits 1 to 3 equal to 5, giving 17 + 5 = 22.
  if ((b & 1) == 0) return 16;
  if (unsigned n = (b >> 1) & 7) return static_cast<int>(17 + n);
  // Bits 1 to 3 were zero, so bits 4 to 6 decide: 0 gives 17, and 2 to 7 give 10 to 15 (0x21 gives
  // 8 + 2 = 10).
  unsigned m = (b >> 4) & 7;
  if (m == 1) return -1;  // large-window streams are not RFC 7932
  return m ? static_cast<int>(8 + m) : 17;
}

// Replaces left to right and resumes after the inserted text, so that text is never searched
// again. With an empty replacement the search resumes at the same index: removing "X" from "aXbX"
// yields "ab".
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// Decoder over the build's table, built on first use and shared by the tests that read it; the
// server tests build providers of their own.
const EmbeddedAssets& fixture() {
  static const EmbeddedAssets assets(vorna_fixtures::fixture_asset_table());
  return assets;
}

// Keeps only the hash texts in list order, so comparisons also check the order of global and page
// hashes.
std::vector<std::string_view> texts(const std::vector<CspHash>& hashes) {
  std::vector<std::string_view> out;
  for (const auto& h : hashes) out.push_back(h.text);
  return out;
}

// The expected keys come from walking the folder: each regular file becomes "/" plus its relative
// path with forward slashes, then the list is sorted as strings, that is by bytes.
TEST(AssetTable, HoldsEveryFileOfTheFolderInByteOrder) {
  std::vector<std::string> expected;
  for (const auto& e : fs::recursive_directory_iterator(kFolder))
    if (e.is_regular_file()) expected.push_back("/" + fs::relative(e.path(), kFolder).generic_string());
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> keys;
  for (const auto& f : fixture().iter()) keys.emplace_back(f.path);
  EXPECT_EQ(keys, expected);
  // Dot-directories, mixed case, an empty file and a binary file must all be among the keys.
  EXPECT_THAT(keys, testing::IsSupersetOf({"/.well-known/security.txt", "/Mixed/Page.HTML", "/UPPER.TXT",
                                           "/docs/index.html", "/empty.txt", "/noise.bin"}));
  // No neighbouring pair may have the first greater than or equal to the second, so the keys are
  // strictly increasing: sorted and without duplicates.
  EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end());
}

TEST(AssetTable, EveryStreamDeclaresA22BitWindowAndDecodesToItsFile) {
  for (const auto& f : fixture().iter()) {
    // Reads the header of the stored stream itself, before any decoding.
    EXPECT_EQ(window_bits(f.data), 22) << f.path;
    auto bytes = fixture().get(f.path);
    ASSERT_TRUE(bytes) << f.path;
    std::string decoded = text(*bytes);
    // A page is stored with placeholders added inside its tags; everything else is stored as it is.
    if (is_html_page(f.path)) {
      // Removes each attribute together with the leading space it was inserted with, so the rest
      // of the page must match the file byte for byte.
      decoded = replace_all(decoded, " nonce=\"" + std::string(kScriptNoncePlaceholder) + "\"", "");
      decoded = replace_all(decoded, " nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"", "");
    }
    EXPECT_EQ(decoded, on_disk(f.path)) << f.path;
  }
}

TEST(AssetTable, IdenticalFilesShareOneStream) {
  // Keyed by the address of each stored stream's first byte; equal addresses mean two paths point
  // at one stream.
  std::map<std::string_view, const std::uint8_t*> stream;
  std::set<const std::uint8_t*> distinct;
  for (const auto& f : fixture().iter()) {
    stream[f.path] = f.data.data();
    distinct.insert(f.data.data());
  }
  // The three identical files must resolve to the same address.
  EXPECT_EQ(stream["/same-a.txt"], stream["/same-b.txt"]);
  EXPECT_EQ(stream["/same-a.txt"], stream["/nested/same-c.txt"]);
  EXPECT_EQ(distinct.size(), fixture().iter().size() - 2);  // the three copies are the only sharing
  // Compares the two decoded optionals by value.
  EXPECT_EQ(fixture().get("/same-b.txt"), fixture().get("/nested/same-c.txt"));
}

TEST(AssetTable, AnEmptyFileIsAnEmptyResultAndAMissingOneIsNone) {
  // An empty file gives a result that is present but holds no bytes, while a missing key gives no
  // result at all.
  auto empty = fixture().get("/empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Lookup is exact: there is no ".html" or index fallback ("/app", "/docs", "/docs/"), no case
  // folding ("/upper.txt"), and every key needs its leading "/".
  for (const char* missing : {"/missing.txt", "/app", "/upper.txt", "empty.txt", "/docs", "/docs/"})
    EXPECT_FALSE(fixture().get(missing)) << missing;
}

TEST(AssetTable, DamagedStreamsGiveNothing) {
  // The incompressible file is stored in more than one 4096-byte input buffer.
  std::span<const std::uint8_t> noise;
  for (const auto& f : fixture().iter())
    if (f.path == "/noise.bin") noise = f.data;
  ASSERT_GT(noise.size(), 4096u);
  // The untouched stream decodes to the file across those buffers.
  EXPECT_EQ(text(*fixture().get("/noise.bin")), on_disk("/noise.bin"));

  // Variants of one stream: exact, one byte short, cut in half, one extra zero byte, and empty.
  // Only the exact one is a complete stream with nothing after it.
  std::vector<std::uint8_t> whole(noise.begin(), noise.end());
  std::vector<std::uint8_t> short_one(whole.begin(), whole.end() - 1);
  std::vector<std::uint8_t> half(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2));
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0);
  std::vector<std::uint8_t> nothing;
  // The entries view these local vectors, which are declared first and so outlive the table built
  // from them.
  std::vector<AssetFile> files = {{"/a-whole", whole},
                                  {"/b-short", short_one},
                                  {"/c-half", half},
                                  {"/d-trailing", trailing},
                                  {"/e-nothing", nothing}};
  // No global hashes and no page lists, because only the files matter here.
  EmbeddedAssets damaged(AssetTable{files, {}, {}});
  EXPECT_TRUE(damaged.get("/a-whole"));
  // A stream that ends early, has bytes after its end, or is empty yields nothing rather than
  // partial output.
  for (const char* path : {"/b-short", "/c-half", "/d-trailing", "/e-nothing"}) EXPECT_FALSE(damaged.get(path)) << path;
}

TEST(AssetTable, PagesGetNoncePlaceholdersAndTheirInlineScriptHashes) {
  // Reads the stored page as built, with its placeholders still in place.
  std::string page = text(*fixture().get("/index.html"));
  const std::string s(kScriptNoncePlaceholder), t(kStyleNoncePlaceholder);
  EXPECT_THAT(page, testing::HasSubstr("<script nonce=\"" + s + "\">abc</script>"));
  // Tag names match without regard to case, and the attribute goes right after the tag name,
  // before the existing attributes.
  EXPECT_THAT(page, testing::HasSubstr("<SCRIPT nonce=\"" + s + "\" type=\"module\">"));
  EXPECT_THAT(page, testing::HasSubstr("<script nonce=\"" + s + "\" src=\"/app.js\">"));
  // Style elements get the style placeholder, not the script one.
  EXPECT_THAT(page, testing::HasSubstr("<style nonce=\"" + t + "\">"));
  EXPECT_THAT(page, testing::HasSubstr("<script nonce=\"fixed\">kept();"));             // has a nonce of its own
  EXPECT_THAT(page, testing::HasSubstr("<!-- <script>inside a comment</script> -->"));  // not an element

  // The global list: each script file in path order, its bytes hashed as they are (util.js ends in CR LF).
  const std::vector<std::string_view> global = {"'sha256-b0wRP1l0lEIqepjFcKQDB8dAOfMM9dfLe8+hte1QwXg='",
                                                "'sha256-kMhzdmKeDJ9Jtaxmp9vcG57QQWyQqNrVJ/a9IPfcNyE='"};
  // The full expected list for a page: the global hashes first, then the page's own hashes in page
  // order.
  auto with = [&](std::vector<std::string_view> own) {
    auto all = global;
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  // "abc" is the known SHA-256 vector; "one();\r\ntwo();\rthree();" is hashed with LF for CR LF and lone CR,
  // as the browser's parser hands it over; the empty script and the one with "src" add nothing.
  EXPECT_EQ(texts(fixture().csp_hashes("/index.html")),
            with({"'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='",
                  "'sha256-+BbBtvsYW3tJhJ7YBoPazwAUHiXbxudT7v/YYeq6b7o='",
                  "'sha256-B+XQ1LiorvJBpPL36QOEw85l9cJ+6PFI8b96t5Wdlvg='"}));
  // A second page puts its own list after the same global entries.
  EXPECT_EQ(texts(fixture().csp_hashes("/docs/index.html")),
            with({"'sha256-LdlN6Pd7zZrPOHTRy8GDhODH46H4NxwQR2nBk1Buwf8='"}));
  // Pages with nothing of their own to hash, unknown paths and non-page files all get only the
  // global list.
  for (const char* own_list_empty : {"/plain.html", "/Mixed/Page.HTML", "/nowhere.html", "/style.css"})
    EXPECT_EQ(texts(fixture().csp_hashes(own_list_empty)), global) << own_list_empty;
  // Every entry is a script hash, although the page also has a style element.
  for (const auto& h : fixture().csp_hashes("/index.html")) EXPECT_EQ(h.kind, HashKind::Script);
}

// Each request yields four keys to try in order: the normalized path, that path plus ".html", that
// path plus "/index.html", and finally "/index.html" as the start page.
TEST(AssetLookup, CandidatesInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    std::string request;
    V keys;
  } cases[] = {
      {"/app", {"/app", "/app.html", "/app/index.html", "/index.html"}},
      {"/app/quick-dump/", {"/app/quick-dump", "/app/quick-dump.html", "/app/quick-dump/index.html", "/index.html"}},
      {"/", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"/a%20b%2Fc", {"/a b/c", "/a b/c.html", "/a b/c/index.html", "/index.html"}},
      // Only one "/" goes at the end; then "/" and "\\" split, and empty and "." components vanish.
      {"//x\\.\\y//", {"/x/y", "/x/y/.html", "/x/y/index.html", "/index.html"}},
      {"/x/../y", {"/x/../y", "/x/../y.html", "/x/../y/index.html", "/index.html"}},
      {"/%zz%4", {"/%zz%4", "/%zz%4.html", "/%zz%4/index.html", "/index.html"}},  // not escapes
      {"/%ff", {"/\xEF\xBF\xBD", "/\xEF\xBF\xBD.html", "/\xEF\xBF\xBD/index.html", "/index.html"}},
  };
  // "" and "/" normalize to "/index.html" before the suffixes are added. Percent escapes are
  // decoded, and a decoded "%2F" splits like "/". ".." stays a literal component, and malformed
  // escapes stay as text. A decoded byte that is not valid UTF-8 becomes the UTF-8 replacement
  // character.
  for (const auto& c : cases) EXPECT_EQ(lookup_candidates(c.request), c.keys) << c.request;
}

TEST(AssetLookup, ServedKeyContentTypeAndPolicyPerRequest) {
  // Default policy and random source, because this test only checks which key answers and how it
  // is typed.
  ProviderAssetServer server(std::make_shared<EmbeddedAssets>(vorna_fixtures::fixture_asset_table()));
  struct Case {
    std::string request, key, type;
    bool policy;
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8", true},
      {"/app", "/index.html", "text/html; charset=utf-8", true},
      {"/app/quick-dump", "/index.html", "text/html; charset=utf-8", true},
      {"/index.html", "/index.html", "text/html; charset=utf-8", true},
      {"/plain", "/plain.html", "text/html; charset=utf-8", true},
      {"/docs", "/docs/index.html", "text/html; charset=utf-8", true},
      {"/docs/", "/docs/index.html", "text/html; charset=utf-8", true},
      {"/docs%2Findex.html", "/docs/index.html", "text/html; charset=utf-8", true},
      {"/docs\\index.html", "/docs/index.html", "text/html; charset=utf-8", true},
      {"/Mixed/Page.HTML", "/Mixed/Page.HTML", "text/html; charset=utf-8", true},
      {"/style.css", "/style.css", "text/css; charset=utf-8", false},
      {"/app.js", "/app.js", "text/javascript; charset=utf-8", false},
      {"/lib/util.js", "/lib/util.js", "text/javascript; charset=utf-8", false},
      {"/UPPER.TXT", "/UPPER.TXT", "text/plain; charset=utf-8", false},
      {"/.well-known/security.txt", "/.well-known/security.txt", "text/plain; charset=utf-8", false},
      {"/%2Ewell-known/security.txt", "/.well-known/security.txt", "text/plain; charset=utf-8", false},
      {"/noext", "/noext", "text/plain; charset=utf-8", false},
      {"/noise.bin", "/noise.bin", "application/octet-stream", false},
      {"/empty.txt", "/empty.txt", "text/plain; charset=utf-8", false},
      // No such file: the start page answers, typed by the key it came from, with its policy.
      {"/missing.css", "/index.html", "text/html; charset=utf-8", true},
      {"/upper.txt", "/index.html", "text/html; charset=utf-8", true},
      {"/nested/../same-a.txt", "/index.html", "text/html; charset=utf-8", true},
  };
  for (const auto& c : cases) {
    auto served = server.serve(c.request);
    // The status is 200 even when the start page stands in for a missing file.
    EXPECT_EQ(served.status, 200) << c.request;
    EXPECT_EQ(served.key, c.key) << c.request;
    // The type follows the served key's extension without regard to case, so ".HTML" is a page. A
    // key with no extension is plain text, and ".bin" is a byte stream.
    EXPECT_EQ(served.content_type, c.type) << c.request;
    // Only pages carry a policy.
    EXPECT_EQ(served.csp.has_value(), c.policy) << c.request;
    // Pages are not compared with the disk because their nonces are filled in per request; every
    // other file must come back unchanged.
    if (!c.policy) {
      EXPECT_EQ(served.body, on_disk(c.key)) << c.request;
    }
  }
  // An empty file is served as an empty 200 body and is not replaced by the start page.
  EXPECT_TRUE(server.serve("/empty.txt").body.empty());
}

TEST(AssetServe, APageGetsFreshNoncesInPageOrderAndItsHashes) {
  auto provider = std::make_shared<EmbeddedAssets>(vorna_fixtures::fixture_asset_table());
  // The expected nonces show that each draw yields the next integer, starting from 1.
  CountingRandom random;
  const std::string policy = "default-src 'self'; script-src 'self' blob:; style-src 'self' 'unsafe-inline';";
  // The base policy is given explicitly; the server appends nonces and hashes to its directives.
  ProviderAssetServer server(provider, policy, random);
  auto served = server.serve("/app");
  ASSERT_EQ(served.status, 200);
  // Every placeholder in the page has been replaced.
  EXPECT_THAT(served.body, testing::Not(testing::HasSubstr("__VORNA_")));
  // Nonces are drawn in page order: the first script gets 1, the script with "src" gets 4 and the
  // style element gets 5.
  EXPECT_THAT(served.body, testing::HasSubstr("<script nonce=\"1\">abc</script>"));
  EXPECT_THAT(served.body, testing::HasSubstr("<script nonce=\"4\" src=\"/app.js\">"));
  EXPECT_THAT(served.body, testing::HasSubstr("<style nonce=\"5\">"));
  // Script nonces follow the base sources, then come the global and page hashes in list order. The
  // style nonce is appended to style-src, directives are joined by "; ", and the base policy's
  // final ";" is not kept.
  std::string script_src = "script-src 'self' blob: 'nonce-1' 'nonce-2' 'nonce-3' 'nonce-4'";
  for (const auto& h : provider->csp_hashes("/index.html")) script_src += " " + std::string(h.text);
  EXPECT_EQ(served.csp, "default-src 'self'; " + script_src + "; style-src 'self' 'unsafe-inline' 'nonce-5'");

  // The next request draws new numbers.
  auto again = server.serve("/");
  // The source keeps counting across requests, so the second page starts at 6, after the five
  // draws of the first.
  EXPECT_THAT(again.body, testing::HasSubstr("<script nonce=\"6\">abc</script>"));
}

TEST(AssetServe, NoncesFromTheSystemGeneratorDifferPerRequest) {
  ProviderAssetServer server(std::make_shared<EmbeddedAssets>(vorna_fixtures::fixture_asset_table()));
  // Captures the digits of each nonce source in the policy.
  const std::regex nonce(R"('nonce-([0-9]+)')");
  std::set<std::string> seen;
  std::size_t total = 0;
  for (int i = 0; i < 3; ++i) {
    auto csp = *server.serve("/index.html").csp;
    for (std::sregex_iterator it(csp.begin(), csp.end(), nonce), end; it != end; ++it, ++total) seen.insert((*it)[1]);
  }
  EXPECT_EQ(total, 15u);  // 4 script and 1 style nonce per request
  // Fifteen distinct values over three requests means no nonce repeats, either within a request or
  // across requests.
  EXPECT_EQ(seen.size(), total);
}

TEST(AssetServe, NotFoundAndAFailingRandomGenerator) {
  // Without a start page there is no fallback.
  std::vector<std::uint8_t> css_stream;
  // Copies the stored stylesheet stream, so the small table views bytes that this test owns.
  for (const auto& f : fixture().iter())
    if (f.path == "/style.css") css_stream.assign(f.data.begin(), f.data.end());
  std::vector<AssetFile> files = {{"/style.css", css_stream}};
  ProviderAssetServer bare(std::make_shared<EmbeddedAssets>(AssetTable{files, {}, {}}));
  // Exact keys still work without a start page.
  EXPECT_EQ(bare.serve("/style.css").status, 200);
  auto missing = bare.serve("/app");
  // With no "/index.html", the last candidate fails too, so the answer is 404 with no body and no
  // policy.
  EXPECT_EQ(missing.status, 404);
  EXPECT_TRUE(missing.body.empty());
  EXPECT_FALSE(missing.csp);

  // A page whose nonces cannot be drawn is not served; other files need none.
  FailingRandom random;
  // Same table, but every draw from the random source fails.
  ProviderAssetServer server(std::make_shared<EmbeddedAssets>(vorna_fixtures::fixture_asset_table()),
                             std::string(content_security_policy()), random);
  auto page = server.serve("/app");
  // A page that needs nonces answers 500 with no body or policy instead of being sent with its
  // placeholders.
  EXPECT_EQ(page.status, 500);
  EXPECT_TRUE(page.body.empty());
  EXPECT_FALSE(page.csp);
  // Files that are not pages draw no nonces and are unaffected.
  EXPECT_EQ(server.serve("/style.css").status, 200);
  // A page without placeholders draws nothing, so it is served.
  EXPECT_EQ(server.serve("/Mixed/Page.HTML").status, 200);
}

}  // namespace
