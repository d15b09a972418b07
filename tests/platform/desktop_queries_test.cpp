/*
 * Checks the desktop query helpers: cutting a window title to a budget of UTF-16 units, taking the
 * file name from a path with either kind of slash, and turning a pair of 32-bit millisecond ticks
 * into whole idle seconds across a wrap. It also checks that the X11 queries object gives empty
 * answers when no display can be reached, and that it reads a process image from a proc tree whose
 * root can be moved. A local counter of UTF-16 units checks the cut titles without trusting the
 * code under test.
 */
#include "platform/desktop_queries.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "util/gcc12_string_warnings.hpp"

namespace platform {
namespace {

// Counts each byte that is not a continuation byte (10xxxxxx) as one unit, or as two when it is
// 0xF0 or more, since a four-byte sequence needs a surrogate pair; for example, "a" followed by a
// smiley is 1 + 2 = 3 units.
std::size_t utf16_units(const std::string& utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// The plain ASCII cases: 600 letters are cut to 511, exactly 511 pass unchanged, and an empty
// title stays empty.
TEST(CutWindowTitle, KeepsAtMost511Utf16Units) {
  const std::string a600(600, 'a');
  EXPECT_EQ(cut_window_title(a600), std::string(511, 'a'));
  EXPECT_EQ(cut_window_title(std::string(511, 'a')), std::string(511, 'a'));
  EXPECT_EQ(cut_window_title(""), "");

  // U+00E9 and U+20AC take one unit each, whatever their UTF-8 length.
  std::string euro;
  for (int i = 0; i < 600; ++i) euro += "\xe2\x82\xac";
  const auto cut = cut_window_title(euro);
  // 600 three-byte characters are cut to 511 whole characters, so 1533 bytes and nothing half
  // kept.
  EXPECT_EQ(utf16_units(cut), 511u);
  EXPECT_EQ(cut.size(), 511u * 3);

  // U+1F600 takes a surrogate pair: 255 of them fill 510 units; one more would be split, leaving U+FFFD.
  std::string smiles;
  for (int i = 0; i < 256; ++i) smiles += "\xf0\x9f\x98\x80";
  // 256 pairs would need 512 units; 255 pairs fill 510, and the one unit left cannot hold the
  // 256th, so the replacement character takes it.
  const auto split = cut_window_title(smiles);
  EXPECT_EQ(split.substr(0, 255 * 4), smiles.substr(0, 255 * 4));
  EXPECT_EQ(split.substr(255 * 4), "\xef\xbf\xbd");
  // 509 letters plus one pair is exactly 511 units, so the pair is kept whole and only the
  // trailing "b" is dropped.
  VORNA_GCC12_STRING_WARNINGS_BEGIN
  EXPECT_EQ(cut_window_title(std::string(509, 'a') + "\xf0\x9f\x98\x80" + "b"),
            std::string(509, 'a') + "\xf0\x9f\x98\x80");
  VORNA_GCC12_STRING_WARNINGS_END

  // Invalid bytes become U+FFFD, one unit each.
  EXPECT_EQ(cut_window_title("ok\xff\xfe!"), "ok\xef\xbf\xbd\xef\xbf\xbd!");
  // 600 invalid bytes become 600 replacement characters of one unit each, and the cut keeps 511 of
  // them.
  EXPECT_EQ(utf16_units(cut_window_title(std::string(600, '\xff'))), 511u);
}

TEST(ImageFileName, CutsAfterTheLastSlashOfEitherKind) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Windows\\explorer.exe", "explorer.exe"},
      {"/usr/lib/firefox/firefox", "firefox"},
      {"C:\\Program Files/App\\bin/app.exe", "app.exe"},
      {"plain", "plain"},
      {"/ends/with/", ""},
      {"", ""},
  };
  // A path ending in a slash gives an empty name, and so does an empty path.
  for (const auto& c : cases) EXPECT_EQ(image_file_name(c.path), c.name) << c.path;
}

TEST(IdleSeconds, WholeSecondsAcrossTheTickWrap) {
  const struct {
    std::uint32_t now, last;
    std::uint64_t seconds;
  } cases[] = {
      {5000, 3001, 1},                                                              // 1999 ms
      {5000, 3000, 2}, {5000, 5000, 0}, {999, 0, 0}, {1500, 0xFFFFFFFFu - 499, 2},  // the counter wrapped: 2000 ms
      {0, 1, 4294967},                                                              // just short of a whole wrap
  };
  // The expected values follow from (now - last) taken modulo 2^32, then floored to whole seconds;
  // for example, 1500 - (2^32 - 500) wraps to 2000 ms, which is 2 s, and 0 - 1 wraps to 4294967295
  // ms, which is 4294967 s.
  for (const auto& c : cases) EXPECT_EQ(idle_seconds({c.now, c.last}), c.seconds) << c.now << " " << c.last;
}

TEST(X11DesktopQueries, WithoutADisplayThereIsNoWindowAndNoIdleTime) {
  // A display name that cannot be connected to.
  X11DesktopQueries queries(std::string(":65000"));
  EXPECT_FALSE(queries.foreground_window());
  EXPECT_FALSE(queries.idle_sample());
}

// The image path comes from the exe link under a proc root; the link is read but its target need
// not exist, and a pid with no entry (43) gives an empty result.
TEST(X11DesktopQueries, ProcessImageComesFromProc) {
  X11DesktopQueries own;
  const auto image = own.process_image_path(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image_file_name(*image), "platform_tests");

  testsupport::TempDir proc;
  std::filesystem::create_directories(proc / "42");
  std::filesystem::create_symlink("/opt/Some App/app-bin", proc / "42" / "exe");
  X11DesktopQueries fake(std::nullopt, proc.path());
  EXPECT_EQ(fake.process_image_path(42), "/opt/Some App/app-bin");
  EXPECT_FALSE(fake.process_image_path(43));
}

}  // namespace
}  // namespace platform
