// Decoding a page's encoded images: the work a file's structure can make (scans, frames, time) is bounded
// before or while it is done, and decodes run on a blocking pool while the main loop goes on answering.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "harness.hpp"
#include "objects_cases.hpp"
#include "runtime/runtime.hpp"
#include "shell/facilities/image.hpp"
#include "support/image_files.hpp"
#include "support/shell/call_admission.hpp"

namespace {

using namespace shell;
using facilities::decode_image;
using facilities::ResourceLimits;
using testsupport::many_frame_gif;
using testsupport::progressive_jpeg;
using testsupport::small_bmp;
using testsupport::small_ico;

// A clock that moves on by a step each time it is read: every look at it finds the time up.
class SteppingClock final : public util::Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(step_ * ++reads_);
  }

 private:
  std::chrono::milliseconds step_;
  mutable int reads_ = 0;
};

std::string size_of(const Result<Image>& image) {
  if (!image) return image.error();
  return std::to_string(image->width) + " x " + std::to_string(image->height);
}

TEST(ImageDecoding, WorkIsBoundedByScansFramesAndTime) {
  const ResourceLimits limits;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string outcome;  // the size, or the error
  } cases[] = {
      {"a progressive JPEG at the scan bound", progressive_jpeg(64, limits.jpeg_scans - 1), "64 x 64"},
      {"one scan more", progressive_jpeg(64, limits.jpeg_scans), "the jpeg image has more than 100 scans"},
      {"20,000 small scans over a million pixels", progressive_jpeg(1024, 20'000),
       "the jpeg image has more than 100 scans"},
      // Only the first frame is ever shown, so only the first frame is read: however many follow, they cost
      // nothing.
      {"100,000 frames", many_frame_gif(100'000), "1 x 1"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(size_of(decode_image(c.file, limits)), c.outcome) << c.what;
    RecordProperty(c.what,
                   std::to_string((std::chrono::steady_clock::now() - started) / std::chrono::milliseconds(1)) + " ms");
  }
  // The first frame is the one decoded, red; the second would be blue.
  auto two = decode_image(many_frame_gif(2), limits);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->rgba, (std::vector<std::uint8_t>{255, 0, 0, 255}));

  // A decode that has taken its time is given up between two chunks of input.
  ResourceLimits generous = limits;
  generous.jpeg_scans = 10'000;
  const auto long_file = progressive_jpeg(64, 3'000);
  ASSERT_GT(long_file.size(), 16u * 1024) << "more than one chunk";
  SteppingClock clock(limits.decode_time);
  EXPECT_EQ(size_of(decode_image(long_file, generous, clock)), "the jpeg image takes longer than 5000 ms to decode");
  EXPECT_EQ(size_of(decode_image(long_file, generous)), "64 x 64") << "the same file in its time";
}

// The BMP and ICO loaders make their header buffers as large as the header says, up to 4 GiB for a file of a
// few bytes: a part placed past the input's end, or a palette larger than the depth allows, is refused before
// a loader runs.
TEST(ImageDecoding, HeadersThatSizeBuffersPastTheInputAreRefused) {
  auto bent = [](std::vector<std::uint8_t> file, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    return file;
  };
  const auto bmp = small_bmp(2, 2), ico = small_ico(2, 2);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> file;
    std::string outcome;
  } cases[] = {
      {"a BMP", bmp, "2 x 2"},
      {"an ICO", ico, "2 x 2"},
      {"a BMP whose info header is 2.4 GB", bent(bmp, 14, 0x94382D32), "the bmp image ends before its header"},
      {"a BMP cut inside its header", std::vector<std::uint8_t>(bmp.begin(), bmp.begin() + 17),
       "the bmp image ends before its header"},
      {"a BMP whose pixels start 1 GiB on", bent(bmp, 10, 1u << 30), "the bmp image places its pixels past its end"},
      {"a BMP of 32 bits with a palette of 3 billion colours", bent(bmp, 14 + 32, 0xF90000FF), "2 x 2"},
      {"one of 8 bits with as many", bent(bent(bmp, 14 + 14, 8), 14 + 32, 0xF90000FF),
       "the bmp image has more colours than its depth allows"},
      {"an ICO listing more pictures than it holds", bent(ico, 4, 0x0000FFFF),
       "the ico image ends before its list of pictures"},
      {"an ICO whose picture starts 1 GiB on", bent(ico, 6 + 12, 1u << 30),
       "the ico image places a picture past its end"},
  };
  for (const auto& c : cases) EXPECT_EQ(size_of(decode_image(c.file, ResourceLimits{})), c.outcome) << c.what;
  auto green = decode_image(small_bmp(1, 1), ResourceLimits{});
  ASSERT_TRUE(green) << green.error();
  EXPECT_EQ(green->rgba, (std::vector<std::uint8_t>{0, 255, 0, 255}));
}

TEST(ImageDecoding, StructureIsReadWithoutDecoding) {
  using facilities::gif_first_frame_end;
  using facilities::jpeg_scan_count;
  const auto jpeg = progressive_jpeg(16, 4);
  EXPECT_EQ(jpeg_scan_count(jpeg, 100), 5u);
  EXPECT_EQ(jpeg_scan_count(jpeg, 2), 3u) << "counting stops past the bound";
  // Start-of-scan bytes inside a segment's body are not scans; a segment running past the end stops the count.
  std::vector<std::uint8_t> hidden = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xDA, 0xFF, 0xDA};
  hidden.insert(hidden.end(), jpeg.begin() + 2, jpeg.end());
  EXPECT_EQ(jpeg_scan_count(hidden, 100), 5u);
  EXPECT_EQ(jpeg_scan_count(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xDA, 0x40}, 100), 0u);

  const auto gif = many_frame_gif(3);
  const std::size_t first = 19 + 23;  // header and colour table, then one frame
  EXPECT_EQ(gif_first_frame_end(gif), std::optional<std::size_t>(first));
  EXPECT_EQ(gif_first_frame_end(std::vector<std::uint8_t>(gif.begin(), gif.begin() + first - 1)), std::nullopt)
      << "a first frame that does not end";
  EXPECT_EQ(gif_first_frame_end(std::vector<std::uint8_t>(gif.begin(), gif.begin() + 19)), std::nullopt);
  std::vector<std::uint8_t> no_frame(gif.begin(), gif.begin() + 19);
  no_frame.push_back(0x3B);
  EXPECT_EQ(gif_first_frame_end(no_frame), std::nullopt);
}

// A blocking pool of one thread that the test holds, so decodes wait for it as long as the test wants.
class HeldPool {
 public:
  HeldPool() {
    EXPECT_TRUE(rt.submit_blocking([this] {
      std::unique_lock lock(mu_);
      running_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return release_; });
    }));
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return running_; });
  }
  ~HeldPool() { release(); }
  void release() {
    std::lock_guard lock(mu_);
    release_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool running_ = false, release_ = false;

 public:
  // Last, so that it is gone (its thread joined) before what that thread uses.
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .max_blocking_threads = 1}};
};

TEST(ImageDecoding, DecodesWaitOffTheMainLoopInOrderAndBounded) {
  HeldPool pool;
  ResourceLimits limits;
  limits.decodes_at_once = 1;
  limits.waiting_decodes = 3;
  limits.waiting_decode_bytes = 150;
  auto state = std::make_shared<facilities::ObjectsState>(limits);
  state->decoder = &pool.rt;
  Context ctx = shelltest::two_windows();
  ctx.admission = testsupport::FakeCallAdmission::local_origin();
  Builder builder;
  builder.facility(facilities::image_facility(state));
  shelltest::Harness h;
  h.start(std::move(builder), std::move(ctx));

  auto from_bytes = [&](std::vector<std::uint8_t> bytes) {
    return h.backend->invoke(shelltest::call("plugin:image|from_bytes", {{"bytes", std::move(bytes)}}));
  };
  const auto png = objectstest::png_2x1();  // 71 bytes
  const auto gif = many_frame_gif(2);       // 66 bytes
  // The first goes to the pool (and is held there), the next wait behind it while they fit the bounds.
  std::vector<std::future<Reply>> decoding;
  decoding.push_back(from_bytes(png));
  decoding.push_back(from_bytes(gif));
  decoding.push_back(from_bytes(png));
  struct Refusal {
    std::vector<std::uint8_t> bytes;
    std::string error;
  } refusals[] = {
      {png, "the images that wait to be decoded would hold more than 150 bytes"},
      {{1, 2, 3}, ""},  // fits: waits too, and is no image
      {{1, 2, 3}, "too many images wait to be decoded: at most 3"},
  };
  for (const auto& c : refusals) {
    if (c.error.empty()) {
      decoding.push_back(from_bytes(c.bytes));
      continue;
    }
    Reply r = from_bytes(c.bytes).get();  // answered at once
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(c.error));
  }
  // The main loop answers meanwhile, images included.
  Reply made = h.invoke(shelltest::call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}));
  ASSERT_TRUE(made.ok) << made.value.dump();
  for (auto& d : decoding) EXPECT_EQ(d.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  pool.release();
  std::vector<Reply> replies;
  for (auto& d : decoding) {
    ASSERT_EQ(d.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    replies.push_back(d.get());
  }
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[3].value, Json("unsupported image format: PNG, JPEG, GIF, ICO and BMP are read"));
  std::vector<std::uint64_t> rids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(replies[i].ok) << replies[i].value.dump();
    rids.push_back(replies[i].value.get<std::uint64_t>());
  }
  EXPECT_LT(made.value.get<std::uint64_t>(), rids[0]) << "made while the others waited";
  EXPECT_TRUE(rids[0] < rids[1] && rids[1] < rids[2]) << "entered in the order they were asked for";
  EXPECT_EQ(h.invoke(shelltest::call("plugin:image|size", {{"rid", rids[1]}})).value,
            (Json{{"width", 1}, {"height", 1}}));
}

}  // namespace
