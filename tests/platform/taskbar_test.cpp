/*
 * Builds .ico files byte by byte in a temporary folder to test load_badge_icon: which image it
 * picks, and the message it gives for each way a file is not an icon. It also checks that
 * LinuxTaskbar hands the overlay's number, or no number, to the callback it was built with and
 * returns that callback's error. Last, resource_dir must be the folder that holds the
 * platform_tests executable.
 */
#include "platform/taskbar.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace platform {
namespace {

// Appends v little-endian, low byte first, as the icon format stores its fields; put32 is two
// put16 calls, low half first.
void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, unsigned v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

struct Image {
  unsigned width;
  unsigned height;
  std::string data;
};

// Image data that starts like a bitmap: a 40-byte block whose first four bytes hold 40, the bitmap
// header size, and the rest zeros.
std::string bitmap_data() {
  std::string d;
  put32(d, 40);
  d.append(36, '\0');
  return d;
}

// Icon directory: reserved 0, type 1 and the image count, then one 16-byte entry per image. A
// width or height of 256 is stored as 0, then colours and reserved, planes 1, 32 bits per pixel,
// the data size and its offset. Offsets start after the directory: with one image the data begins
// at 6 + 16 = 22.
std::string ico(const std::vector<Image>& images) {
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(images.size()));
  unsigned offset = static_cast<unsigned>(6 + 16 * images.size());
  for (const auto& img : images) {
    out += static_cast<char>(img.width == 256 ? 0 : img.width);
    out += static_cast<char>(img.height == 256 ? 0 : img.height);
    out += '\0';
    out += '\0';
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<unsigned>(img.data.size()));
    put32(out, offset);
    offset += static_cast<unsigned>(img.data.size());
  }
  for (const auto& img : images) out += img.data;
  return out;
}

std::filesystem::path write(const testsupport::TempDir& dir, const std::string& name, const std::string& bytes) {
  auto path = dir / name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(LoadBadgeIcon, AcceptsBitmapAndPngImagesAndPicksTheOneNearest16) {
  testsupport::TempDir dir;
  const auto one = write(dir, "one.ico", ico({{16, 16, bitmap_data()}}));
  auto icon = load_badge_icon(one);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(*icon, (BadgeIcon{one, 16, 16}));

  // The eight-byte PNG signature, followed by bytes that are not checked here.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const auto many =
      write(dir, "many.ico", ico({{256, 256, png}, {32, 32, bitmap_data()}, {20, 20, png}, {48, 48, png}}));
  // Images of 256, 32, 20 and 48: 20 is nearest to 16 and wins. Asking for 256 gives the image
  // stored with width 0.
  icon = load_badge_icon(many);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 20u);
  EXPECT_EQ(load_badge_icon(many, 256)->width, 256u);
}

TEST(LoadBadgeIcon, RefusesWhatIsNotAnIconFile) {
  testsupport::TempDir dir;
  std::string wrong_reserved = ico({{16, 16, bitmap_data()}});
  // Byte 0 is the reserved field, byte 2 the type (2 would be a cursor) and byte 4 the image
  // count.
  wrong_reserved[0] = 1;
  std::string cursor = ico({{16, 16, bitmap_data()}});
  cursor[2] = 2;
  std::string past_end = ico({{16, 16, bitmap_data()}});
  past_end[4] = 10;  // ten entries announced, one there
  std::string outside = ico({{16, 16, bitmap_data()}});
  // One byte short, so the image's stated size runs past the end.
  outside.resize(outside.size() - 1);
  // Byte 18 is the low byte of the first entry's offset (6 + 12); it held 22.
  std::string into_directory = ico({{16, 16, bitmap_data()}});
  into_directory[18] = 2;  // image offset 2, inside the header
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"empty", "", "shorter than its header"},
      {"short", std::string("\0\0\1\0", 4), "shorter than its header"},
      {"reserved", wrong_reserved, "wrong header"},
      {"cursor", cursor, "wrong header"},
      {"no images", ico({}), "no images"},
      {"past end", past_end, "directory past the end"},
      {"outside", outside, "image 0 outside the file"},
      {"into directory", into_directory, "image 0 outside the file"},
      {"zero bytes", ico({{16, 16, ""}}), "image 0 outside the file"},
      {"text", ico({{16, 16, "just some text, not an image"}}), "image 0 is neither PNG nor bitmap"},
  };
  for (const auto& c : cases) {
    const auto path = write(dir, "x.ico", c.bytes);
    auto icon = load_badge_icon(path);
    ASSERT_FALSE(icon) << c.name;
    EXPECT_EQ(icon.error(), path.string() + ": not an icon file (" + c.why + ")") << c.name;
  }
  // A missing file reports the system's error text after the path, not "not an icon file".
  const auto missing = dir / "missing.ico";
  auto icon = load_badge_icon(missing);
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error(), missing.string() + ": No such file or directory");
}

// The overlay's number is what the window shows on the dock; no icon (or one without a number) removes it.
TEST(LinuxTaskbar, HandsTheOverlaysNumberToTheWindow) {
  // Records each window and number the callback receives; the window named gone makes it fail.
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> shown;
  LinuxTaskbar taskbar([&](const std::string& window, std::optional<std::uint32_t> count) -> Step {
    shown.emplace_back(window, count);
    if (window == "gone") return std::unexpected(std::string("window gone not found"));
    return {};
  });
  const BadgeIcon icon{"/x/badge_3.ico", 16, 16, 3};
  ASSERT_TRUE(taskbar.set_overlay_icon("main", &icon));
  ASSERT_TRUE(taskbar.set_overlay_icon("main", nullptr));
  const BadgeIcon no_number{"/x/badge_3.ico", 16, 16, 0};
  ASSERT_TRUE(taskbar.set_overlay_icon("main", &no_number));
  // The callback's error comes back unchanged.
  EXPECT_EQ(taskbar.set_overlay_icon("gone", &icon), Step(std::unexpected(std::string("window gone not found"))));
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{
                       {"main", 3}, {"main", std::nullopt}, {"main", std::nullopt}, {"gone", 3}}));
}

// Runs against the real executable's folder, so the tests must sit next to platform_tests.
TEST(ResourceDir, IsTheExecutablesFolder) {
  auto dir = resource_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(std::filesystem::exists(*dir / "platform_tests"));
}

}  // namespace
}  // namespace platform
