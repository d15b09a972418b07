// The file route's rules without a socket: ranges, content types, download names, and the confinement of
// requested paths to the share, over real temp folders with links, a FIFO, a device node and swapped entries.
#include "lan_storage/server/file_route.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "../locker_support.hpp"
#include "lan_storage/host/path_safety.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;

// Each case gives parse_range_header a header value and a file size and expects the inclusive
// first-to-last byte range after clamping, or nullopt for a refusal. For example, "bytes=-3" on 10
// bytes is a suffix: first = 10 - 3 = 7, last = 9. "bytes=-30" asks for more than exists and is
// clamped to 0-9. The open end of "bytes=5-" runs to size - 1 = 9.
TEST(RangeHeader, OneRangeThatFitsTheFile) {
  using R = std::optional<ByteRange>;
  const struct {
    std::string value;
    std::uint64_t size;
    // The unit is matched as written, so "Bytes" and "items" are refused, as are multiple ranges,
    // a start at or past the size, an end before the start, and empty or non-numeric parts.
    // Leading spaces and plus signs are accepted. 18446744073709551615 is the largest 64-bit
    // unsigned value, so it still parses and is clamped to 9; one more than that overflows and is
    // refused. A zero-size file refuses every range, even bytes=0-0.
    R expected;
  } cases[] = {
      {"bytes=0-0", 10, ByteRange{0, 0}},
      {"bytes=5-", 10, ByteRange{5, 9}},
      {"bytes=-3", 10, ByteRange{7, 9}},
      {"bytes=-30", 10, ByteRange{0, 9}},
      {"bytes=0-999", 10, ByteRange{0, 9}},
      {"bytes=9-9", 10, ByteRange{9, 9}},
      {"  bytes= 2 - 4 ", 10, ByteRange{2, 4}},
      {"bytes=+2-+4", 10, ByteRange{2, 4}},
      {"bytes=0-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=-18446744073709551615", 10, ByteRange{0, 9}},
      {"bytes=10-", 10, std::nullopt},
      {"bytes=5-2", 10, std::nullopt},
      {"bytes=-0", 10, std::nullopt},
      {"bytes=0-1,4-5", 10, std::nullopt},
      {"Bytes=0-1", 10, std::nullopt},
      {"items=0-1", 10, std::nullopt},
      {"bytes=", 10, std::nullopt},
      {"bytes=-", 10, std::nullopt},
      {"bytes=3", 10, std::nullopt},
      {"bytes=a-b", 10, std::nullopt},
      {"bytes=--1", 10, std::nullopt},
      {"bytes=++1-", 10, std::nullopt},
      {"bytes=1-2-3", 10, std::nullopt},
      {"bytes=18446744073709551616-", 10, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
  };
  // The size is printed as well, because "bytes=0-0" appears twice with different sizes.
  for (const auto& c : cases) EXPECT_EQ(parse_range_header(c.value, c.size), c.expected) << c.value << " / " << c.size;
}

// Only the text after the last dot of the final name counts, and case is ignored. "a.tar.zip"
// gives zip. "/s.d/README" has a dot only in its folder, so it falls back to octet-stream, as does
// an unknown extension or a trailing dot.
TEST(MimeTypes, ByTheLastExtensionOfTheWholePath) {
  const struct {
    std::string path;
    std::string type;
  } cases[] = {
      {"/s/index.HTML", "text/html; charset=utf-8"},
      {"/s/a.htm", "text/html; charset=utf-8"},
      {"/s/PHOTO.JPG", "image/jpeg"},
      {"/s/a.jpeg", "image/jpeg"},
      {"/s/app.mjs", "application/javascript; charset=utf-8"},
      {"/s/notes.md", "text/plain; charset=utf-8"},
      {"/s/a.tar.zip", "application/zip"},
      {"/s/clip.webm", "video/webm"},
      {"/s/song.mp3", "audio/mpeg"},
      {"/s/README", "application/octet-stream"},
      {"/s.d/README", "application/octet-stream"},
      {"/s/a.exe", "application/octet-stream"},
      {"/s/a.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(DownloadName, LosesWhatCouldBreakTheHeader) {
  // With no name at all, the fallback is "file".
  EXPECT_EQ(download_name_or_default(std::nullopt), "file");
  EXPECT_EQ(download_name_or_default("a.txt"), "a.txt");
  // Traced: drop the quote, the backslash, CR, LF, \x01, DEL and the two C1 controls from
  // we"ird\na CR LF me…, keep the n after the backslash, and "weirdname.txt" is left.
  EXPECT_EQ(clean_download_name("we\"ird\\na\r\nme\x01\x7f\u0085\u0099.txt"), "weirdname.txt");
  EXPECT_EQ(clean_download_name("Füße ü.txt"), "Füße ü.txt");  // other text stays as it is
}

// A share with ordinary, hidden and protected entries, links in and out, and a secret beside it.
class ShareFixture : public testing::Test {
 protected:
  // Look-alike names such as a.git.txt and node_modules2 must still resolve, while the listed
  // hidden ones must not. Links point out of the share, into it, at a hidden entry, and back at
  // its own root.
  void SetUp() override {
    lantest::write_file(share() / "a.txt", "a");
    lantest::write_file(share() / "docs" / "b.txt", "bb");
    lantest::write_file(share() / "a.git.txt", "g");
    lantest::write_file(share() / "node_modules2" / "n.txt", "n");
    for (const char* hidden : {".git/config", "docs/.env", "AppData/x", "node_modules/m", "$Recycle.Bin/r"})
      lantest::write_file(share() / hidden, "h");
    lantest::write_file(outside() / "secret.txt", "secret");
    fs::create_symlink(outside() / "secret.txt", share() / "link_out");
    fs::create_symlink(outside(), share() / "dir_out");
    fs::create_symlink("docs/b.txt", share() / "link_in");
    fs::create_symlink(".git/config", share() / "link_hidden");
    // Because docs/loop leads to the share root, "docs/loop/a.txt" resolves to a.txt and not to a
    // refusal.
    fs::create_symlink(share(), share() / "docs" / "loop");
    // A sibling whose name begins with the share's.
    lantest::write_file(tmp_ / "share-private" / "p.txt", "private");
    // The sibling's path begins with the share's path as a string. The cases expect both links
    // into it to be refused as escapes, so containment has to compare whole path components.
    fs::create_symlink(tmp_ / "share-private" / "p.txt", share() / "link_sibling");
    fs::create_symlink(tmp_ / "share-private", share() / "dir_sibling");
    // The canonical form is used so that the expected paths match what resolution returns, even
    // when the temp folder lies under a linked directory.
    root_ = canonical_path(share().string()).value();
  }
  fs::path share() const { return tmp_ / "share"; }
  fs::path outside() const { return tmp_ / "outside"; }
  // This builds a ResolvedPath directly, skipping resolve_safe_path, so the tests reach
  // open_served_file's own checks. An empty relative path stands for the root itself.
  ResolvedPath resolved(const std::string& relative) const {
    return ResolvedPath{root_, relative.empty() ? root_ : root_ + "/" + relative};
  }

  testsupport::TempDir tmp_;
  std::string root_;
};

TEST_F(ShareFixture, HostilePathsAreRefusedAndOrdinaryOnesResolve) {
  const std::string traversal = "Access denied: path traversal (..) forbidden";
  const std::string absolute = "Access denied: absolute path forbidden";
  const std::string hidden = "Access denied: access to hidden or protected entries forbidden";
  const std::string escape = "Access denied: path escapes mounted directory";
  const std::string missing = "File not found or inaccessible: No such file or directory";
  const struct {
    std::string requested;
    std::string expected;  // "=" and the path below the share, or the refusal
  } cases[] = {
      {"a.txt", "=a.txt"},
      {"./a.txt", "=a.txt"},
      {"  docs/b.txt\t", "=docs/b.txt"},
      {"/docs/b.txt", "=docs/b.txt"},
      {"\\docs\\b.txt", "=docs/b.txt"},
      {"//\\/docs//./b.txt", "=docs/b.txt"},
      {"\\\\server\\share\\a.txt", "File not found or inaccessible: No such file or directory"},
      {"a.git.txt", "=a.git.txt"},
      {"node_modules2/n.txt", "=node_modules2/n.txt"},
      {"link_in", "=docs/b.txt"},
      {"docs/loop/a.txt", "=a.txt"},
      {"", "="},
      {"..", traversal},
      {"../outside/secret.txt", traversal},
      {"a/../a.txt", traversal},
      {"docs\\..\\a.txt", traversal},
      {"docs/..", traversal},
      {"C:/x", absolute},
      {"C:x", absolute},
      {"c:\\windows\\win.ini", absolute},
      {std::string("a.txt\0.png", 10), "Invalid path containing null bytes"},
      {std::string("\0", 1), "Invalid path containing null bytes"},
      {".git/config", hidden},
      {"docs/.env", hidden},
      {"...", hidden},
      {"AppData/x", hidden},
      {"APPDATA/x", hidden},
      {"Node_Modules/m", hidden},
      {"$RECYCLE.BIN/r", hidden},
      {".git/../a.txt", hidden},  // the first refusal met wins
      {"link_hidden", hidden},    // a link inside the share to a hidden entry
      {"link_out", escape},
      {"dir_out/secret.txt", escape},
      {"link_sibling", escape},
      {"dir_sibling/p.txt", escape},
      {"/etc/passwd", missing},  // taken as etc/passwd inside the share
      {"missing.txt", missing},
      {"a.txt/", "=a.txt"},
      {"a.txt/x", "File not found or inaccessible: Not a directory"},
  };
  // A success is shown as "=" plus the path below the root. min() covers the root itself, where
  // the result is exactly root_.size() long and an offset of size + 1 would make substr throw.
  for (const auto& c : cases) {
    auto got = resolve_safe_path(share().string(), c.requested);
    const std::string text = got ? "=" + got->substr(std::min(got->size(), root_.size() + 1)) : got.error();
    EXPECT_EQ(text, c.expected) << "requested: " << c.requested;
  }
  // find_served_file carries the same message as a JSON error with status 403.
  EXPECT_EQ(find_served_file(share().string(), "link_sibling").error(), json_error(403, escape));

  // Both a missing root and a root string cut by a NUL byte are refused before the requested path
  // is looked at.
  EXPECT_EQ(resolve_safe_path((tmp_ / "gone").string(), "a.txt").error(),
            "Invalid mount root path: No such file or directory");
  EXPECT_EQ(resolve_safe_path(std::string("/tmp\0x", 6), "a.txt").error(),
            "Invalid mount root path: No such file or directory");
}

TEST_F(ShareFixture, OnlyRegularFilesAreOpened) {
  auto file = open_served_file(resolved("docs/b.txt"));
  ASSERT_TRUE(file) << file.error().body;
  EXPECT_EQ(file->size, 2u);
  EXPECT_EQ(file->path, root_ + "/docs/b.txt");
  EXPECT_TRUE(file->fd);

  // A directory, including the share root, gets 400. A missing name gets 404.
  EXPECT_EQ(open_served_file(resolved("docs")).error(), json_error(400, "Cannot stream a directory"));
  EXPECT_EQ(open_served_file(resolved("")).error(), json_error(400, "Cannot stream a directory"));
  EXPECT_EQ(open_served_file(resolved("nothing")).error(), json_error(404, "File not found"));

  // A FIFO without a writer would hang whoever reads it.
  ASSERT_EQ(::mkfifo((share() / "pipe").c_str(), 0600), 0);
  // The FIFO is refused with the same 404 as a missing file, and the test returns, so it was not
  // opened for reading.
  EXPECT_EQ(find_served_file(share().string(), "pipe").error(), json_error(404, "File not found"));
}

TEST_F(ShareFixture, ADeviceNodeIsNeverOpened) {
  // Creating a character device usually needs privileges, so the test is skipped rather than
  // failed when mknod is refused.
  if (::mknod((share() / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root here";
  EXPECT_EQ(find_served_file(share().string(), "null").error(), json_error(404, "File not found"));
}

// The path is checked first and the entry is replaced afterwards, so only open_served_file stands
// between the request and the new target.
TEST_F(ShareFixture, AnEntrySwappedForALinkAfterTheCheckIsNotFollowed) {
  auto checked = resolve_in_share(share().string(), "a.txt");
  ASSERT_TRUE(checked);
  fs::remove(share() / "a.txt");
  fs::create_symlink(outside() / "secret.txt", share() / "a.txt");
  // The message is the one the system gives for ELOOP, so the open refused to follow the final
  // link rather than reaching secret.txt.
  EXPECT_EQ(open_served_file(*checked).error(),
            json_error(500, "Failed to open file: Too many levels of symbolic links"));

  // A folder on the way swapped for a link out of the share.
  auto deeper = resolve_in_share(share().string(), "docs/b.txt");
  ASSERT_TRUE(deeper);
  fs::rename(share() / "docs", tmp_ / "docs_moved");
  lantest::write_file(outside() / "b.txt", "outside");
  fs::create_symlink(outside(), share() / "docs");
  // outside/b.txt now sits at the same relative path through the linked docs, yet the open fails
  // instead of returning it.
  EXPECT_EQ(open_served_file(*deeper).error(), json_error(500, "Failed to open file: Not a directory"));

  // A FIFO put in the file's place after the check is not opened.
  auto swapped = resolve_in_share(share().string(), "a.git.txt");
  ASSERT_TRUE(swapped);
  fs::remove(share() / "a.git.txt");
  ASSERT_EQ(::mkfifo((share() / "a.git.txt").c_str(), 0600), 0);
  // The test would hang here if the FIFO were opened for reading with no writer. A 404 means its
  // type was caught first.
  EXPECT_EQ(open_served_file(*swapped).error(), json_error(404, "File not found"));
}

TEST_F(ShareFixture, TheOpenedDescriptorMustStillLieInsideTheShare) {
  // The descriptor is where the kernel says it is, whatever the path looked like when it was checked: a
  // folder of the share moved out of it (or a share whose root was replaced) is caught here.
  const std::string other = canonical_path(outside().string()).value();
  // The file really lies in the share, but the root given is outside(). The check after opening
  // compares where the descriptor actually is with that root, so the file counts as an escape.
  EXPECT_EQ(open_served_file(ResolvedPath{other, root_ + "/a.txt"}).error(),
            json_error(403, "Access denied: path escapes mounted directory"));
  // The hidden-entry rule is applied again at open time, so a ResolvedPath that never went through
  // resolve_safe_path is still refused.
  EXPECT_EQ(open_served_file(resolved(".git/config")).error(),
            json_error(403, "Access denied: access to hidden or protected entries forbidden"));
}

}  // namespace
