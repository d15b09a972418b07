/*
 * Unit tests of EmbeddedAssets and ProviderAssetServer over a small table built in the test. Text
 * is Brotli-compressed with a 22-bit window, and the fixture mixes one valid stream shared by two
 * paths with streams that are truncated, not Brotli at all, or followed by an extra byte. The
 * tests check exact-key decoding, that iteration returns the stored bytes in table order, how the
 * global and per-page hash lists combine, and that an empty table serves nothing.
 */
#include "config/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace app_lib::config;

std::vector<std::uint8_t> compress(const std::string& text) {
  // Sized to Brotli's worst-case bound; the encoder writes the real length back into size, and the
  // vector is then shrunk to it.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  // The 22-bit window is the same one the build's streams declare.
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, 22, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A small table shaped like the build's: shared streams, a page with its own hashes, one without.
struct Fixture {
  std::string page = "<!doctype html><script>start()</script>" + std::string(20000, 'x');  // several 4 KiB blocks
  std::vector<std::uint8_t> page_stream = compress(page);
  // Half of a valid stream: a clean prefix that ends early.
  std::vector<std::uint8_t> truncated = {page_stream.begin(), page_stream.begin() + page_stream.size() / 2};
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  // Members initialize in declaration order, so page_stream is already built when this lambda
  // copies it and appends one byte.
  std::vector<std::uint8_t> trailing = [this] {
    auto s = page_stream;
    s.push_back(0);
    return s;
  }();
  // Sorted by path, as the build writes tables.
  std::vector<AssetFile> files = {
      {"/200.html", page_stream},   {"/broken.js", truncated},   {"/garbage.bin", garbage},
      {"/index.html", page_stream}, {"/trailing.bin", trailing},
  };
  // The global hashes come before any page's own list.
  std::vector<CspHash> global = {{HashKind::Script, "'sha256-g1'"}, {HashKind::Script, "'sha256-g2'"}};
  std::vector<CspHash> index_hashes = {{HashKind::Script, "'sha256-p1'"}};
  // A page listed with no hashes of its own behaves like an unlisted page.
  std::vector<PageHashes> pages = {{"/404.html", {}}, {"/index.html", index_hashes}};
  // Copies only the entries, which refer to this Fixture's vectors, so the Fixture must outlive
  // any table built from it.
  AssetTable table() const { return AssetTable{files, global, pages}; }
};

TEST(Assets, GetDecompressesOrGivesNothing) {
  Fixture f;
  EmbeddedAssets assets(f.table());
  auto index = assets.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(as_text(*index), f.page);
  EXPECT_EQ(assets.get("/200.html"), index);  // one stream, two paths
  EXPECT_FALSE(assets.get("/app"));
  EXPECT_FALSE(assets.get("/INDEX.html"));    // exact case
  EXPECT_FALSE(assets.get("index.html"));     // keys begin with "/"
  EXPECT_FALSE(assets.get("/broken.js"));     // ends early
  EXPECT_FALSE(assets.get("/garbage.bin"));   // does not decode
  EXPECT_FALSE(assets.get("/trailing.bin"));  // bytes after the end of the stream
}

TEST(Assets, IterGivesTheStoredStreamsInTableOrder) {
  Fixture f;
  EmbeddedAssets assets(f.table());
  auto all = assets.iter();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].path, "/200.html");
  EXPECT_EQ(all[3].path, "/index.html");
  EXPECT_EQ(all[3].data.data(), f.page_stream.data());  // the stored bytes themselves, not a copy
}

TEST(Assets, CspHashesAreTheGlobalListThenThePagesOwn) {
  Fixture f;
  EmbeddedAssets assets(f.table());
  auto texts = [&](std::string_view page) {
    std::vector<std::string_view> out;
    for (const auto& h : assets.csp_hashes(page)) out.push_back(h.text);
    return out;
  };
  EXPECT_EQ(texts("/index.html"), (std::vector<std::string_view>{"'sha256-g1'", "'sha256-g2'", "'sha256-p1'"}));
  EXPECT_EQ(texts("/404.html"), (std::vector<std::string_view>{"'sha256-g1'", "'sha256-g2'"}));
  // Unlisted pages still get the global list.
  EXPECT_EQ(texts("/nowhere.html"), (std::vector<std::string_view>{"'sha256-g1'", "'sha256-g2'"}));
}

TEST(Assets, AnEmptyTableServesNothing) {
  // A default table has no files, no hashes and no pages.
  auto provider = std::make_shared<EmbeddedAssets>(AssetTable{});
  EXPECT_TRUE(provider->iter().empty());
  EXPECT_TRUE(provider->csp_hashes("/index.html").empty());
  ProviderAssetServer server(provider);
  for (const char* path : {"/", "/app", "/app/quick-dump", "/index.html"}) {
    auto served = server.serve(path);
    // Even "/" finds nothing, since the start page that would answer missing paths is absent.
    EXPECT_EQ(served.status, 404) << path;
    EXPECT_FALSE(served.csp);
  }
}

}  // namespace
