#include "shell/facilities/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <variant>

#ifdef VORNA_HAVE_PIXBUF
#include <gdk-pixbuf/gdk-pixbuf.h>
#endif

#include "runtime/runtime.hpp"
#include "shell/facilities/args.hpp"

namespace shell::facilities {

namespace {

std::string too_large(std::uint64_t width, std::uint64_t height, const ResourceLimits& limits) {
  return "image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels is too large: at most " +
         std::to_string(limits.image_side) + " pixels a side and " + std::to_string(limits.image_pixels) +
         " pixels in all";
}

bool fits(std::uint64_t width, std::uint64_t height, const ResourceLimits& limits) {
  return width <= limits.image_side && height <= limits.image_side && width * height <= limits.image_pixels;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint64_t le32(const std::uint8_t* p) {
  return std::uint64_t{p[3]} << 24 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[1]} << 8 | p[0];
}

// gdk-pixbuf's name for the format, from the leading bytes; only formats whose loaders report their size
// before they allocate.
const char* format_of(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "png";
  if (starts_with(bytes, "\xff\xd8\xff")) return "jpeg";
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "gif";
  if (starts_with(bytes, std::string_view("\0\0\1\0", 4))) return "ico";
  if (starts_with(bytes, "BM")) return "bmp";
  return nullptr;
}

// The BMP and ICO loaders size their header buffers by what the header says (up to 4 GiB from a few bytes)
// before those bytes come (a BMP's info header and the start of its pixels, an ICO's list of pictures and the
// 40-byte header of the picture it chooses): each is looked for inside the input first. An ICO's entries are
// all looked at, as the loader may choose any of them. A BMP of 8 bits or fewer a pixel has a palette whose
// colour count the loader reads as signed: "more" than 2^31 passes its own check and sizes the palette's
// buffer, so the count is held to what the depth allows here.
std::optional<std::string> header_past_the_end(std::span<const std::uint8_t> b, std::string_view format) {
  const std::uint64_t n = b.size();
  if (format == "bmp") {
    if (n < 18) return "the bmp image ends before its header";
    if (14 + le32(&b[14]) > n) return "the bmp image ends before its header";
    if (le32(&b[10]) > n) return "the bmp image places its pixels past its end";
    const std::uint64_t header = le32(&b[14]);
    if (header >= 36) {  // not the old 12-byte header, whose palette follows from its depth
      const unsigned depth = unsigned{b[29]} << 8 | b[28];
      if (depth <= 8 && le32(&b[14 + 32]) > (1u << depth))
        return "the bmp image has more colours than its depth allows";
    }
  } else if (format == "ico") {
    if (n < 6) return "the ico image ends before its header";
    const std::uint64_t entries = std::uint64_t{b[5]} << 8 | b[4];
    if (6 + 16 * entries > n) return "the ico image ends before its list of pictures";
    for (std::uint64_t i = 0; i < entries; ++i) {
      const std::uint64_t at = le32(&b[6 + 16 * i + 12]);
      if (at + 40 > n) return "the ico image places a picture past its end";
    }
  }
  return std::nullopt;
}

Result<Image> image_args(const Invoke& call, std::string_view command, const ResourceLimits& limits) {
  auto width = required_id(call, command, "width");
  if (!width) return std::unexpected(width.error());
  auto height = required_id(call, command, "height");
  if (!height) return std::unexpected(height.error());
  if (*width == 0 || *height == 0) return error(args_error(command, "width", "an image has at least one pixel"));
  if (!fits(*width, *height, limits)) return error(too_large(*width, *height, limits));
  const std::uint64_t expected = *width * *height * 4;
  auto rgba = byte_list(call, command, "rgba", static_cast<std::size_t>(expected));
  if (!rgba) return std::unexpected(rgba.error());
  if (rgba->size() != expected)
    return error(args_error(
        command, "rgba",
        "expected " + std::to_string(expected) + " bytes (width x height x 4), got " + std::to_string(rgba->size())));
  return Image{std::move(*rgba), static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

}  // namespace

std::size_t jpeg_scan_count(std::span<const std::uint8_t> b, std::size_t stop_after) {
  std::size_t scans = 0;
  // Segments are skipped by their length, so their contents are never taken for markers; between them (in a
  // scan's coded data) a 0xFF byte is always stuffed, so FF DA there is a real start of scan.
  for (std::size_t i = 2; i + 1 < b.size();) {
    if (b[i] != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t marker = b[i + 1];
    if (marker == 0xFF) {  // fill
      ++i;
      continue;
    }
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // stuffing, TEM, RSTn, SOI
      i += 2;
      continue;
    }
    if (marker == 0xD9 || i + 3 >= b.size()) break;  // the end of the image
    if (marker == 0xDA && ++scans > stop_after) break;
    i += 2 + (std::size_t{b[i + 2]} << 8 | b[i + 3]);
  }
  return scans;
}

std::optional<std::size_t> gif_first_frame_end(std::span<const std::uint8_t> b) {
  constexpr std::size_t kHeader = 13;  // signature and logical screen descriptor
  if (b.size() < kHeader) return std::nullopt;
  auto color_table = [](std::uint8_t flags) -> std::size_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
  // Data sub-blocks: a length byte, that many bytes, until a length of 0.
  auto past_blocks = [&](std::size_t at) -> std::optional<std::size_t> {
    while (at < b.size()) {
      const std::size_t n = b[at++];
      if (n == 0) return at;
      at += n;
    }
    return std::nullopt;
  };
  std::size_t at = kHeader + color_table(b[10]);
  while (at < b.size()) {
    if (b[at] == 0x21) {  // an extension: its label, then blocks
      auto past = past_blocks(at + 2);
      if (!past) return std::nullopt;
      at = *past;
    } else if (b[at] == 0x2C) {  // an image: its descriptor, colour table, code size, then its data blocks
      if (at + 10 > b.size()) return std::nullopt;
      return past_blocks(at + 10 + color_table(b[at + 9]) + 1);
    } else {
      return std::nullopt;  // the trailer, or something no decoder reads
    }
  }
  return std::nullopt;
}

Result<Image> decode_image(std::span<const std::uint8_t> bytes, const ResourceLimits& limits,
                           const util::Clock& clock) {
  if (bytes.size() > limits.encoded_image_bytes)
    return error("encoded image larger than " + std::to_string(limits.encoded_image_bytes) + " bytes");
  const char* format = format_of(bytes);
  if (!format) return error("unsupported image format: PNG, JPEG, GIF, ICO and BMP are read");
  // PNG states its size in its first chunk: refused before any decoder runs.
  if (std::string_view(format) == "png") {
    if (bytes.size() < 24) return error("the PNG image ends before its header");
    const std::uint64_t w = be32(&bytes[16]), h = be32(&bytes[20]);
    if (!fits(w, h, limits)) return error(too_large(w, h, limits));
  }
  if (auto past = header_past_the_end(bytes, format)) return error(std::move(*past));
  if (std::string_view(format) == "jpeg" && jpeg_scan_count(bytes, limits.jpeg_scans) > limits.jpeg_scans)
    return error("the jpeg image has more than " + std::to_string(limits.jpeg_scans) + " scans");
  // The loader would read every frame of an animation; only the first is kept.
  std::vector<std::uint8_t> first_frame;
  if (std::string_view(format) == "gif")
    if (auto end = gif_first_frame_end(bytes); end && *end + 1 < bytes.size()) {
      first_frame.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*end));
      first_frame.push_back(0x3B);  // the trailer
      bytes = first_frame;
    }
#ifdef VORNA_HAVE_PIXBUF
  struct Watch {
    const ResourceLimits* limits;
    std::uint64_t width = 0, height = 0;
    bool too_big = false;
  } watch{&limits};
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(format, &err);
  if (!loader) {
    std::string message = std::string("cannot read ") + format + " images: " + err->message;
    g_error_free(err);
    return error(std::move(message));
  }
  // Called once the header is read, before the loader allocates the pixels: a size of 0 makes it give up.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                     auto* watch = static_cast<Watch*>(data);
                     watch->width = static_cast<std::uint64_t>(std::max(w, 0));
                     watch->height = static_cast<std::uint64_t>(std::max(h, 0));
                     if (!fits(watch->width, watch->height, *watch->limits)) {
                       watch->too_big = true;
                       gdk_pixbuf_loader_set_size(l, 0, 0);
                     }
                   }),
                   &watch);
  // Small chunks: the time is looked at between them, and one chunk's work cannot be cut short.
  constexpr std::size_t kChunk = 16 * 1024;
  const auto started = clock.steady_now();
  bool written = true, too_slow = false;
  for (std::size_t at = 0; at < bytes.size() && written && !watch.too_big; at += kChunk) {
    if (at > 0 && clock.steady_now() - started >= limits.decode_time) {
      too_slow = true;
      break;
    }
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    written = gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &err);
  }
  std::string failure;
  if (!written && err) failure = err->message;
  if (err) g_clear_error(&err);
  const bool closed = gdk_pixbuf_loader_close(loader, &err);
  if (err) {
    if (failure.empty()) failure = err->message;
    g_clear_error(&err);
  }
  Result<Image> out = error("");
  if (watch.too_big) {
    out = error(too_large(watch.width, watch.height, limits));
  } else if (too_slow) {
    out = error(std::string("the ") + format + " image takes longer than " +
                std::to_string(limits.decode_time.count()) + " ms to decode");
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf && written && closed) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    if (w <= 0 || h <= 0 || !fits(w, h, limits)) {
      out = error(
          too_large(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0)), limits));
    } else if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
      out = error("the decoded image has a pixel layout we cannot read");
    } else {
      Image image;
      image.width = static_cast<std::uint32_t>(w);
      image.height = static_cast<std::uint32_t>(h);
      image.rgba.resize(std::size_t{image.width} * image.height * 4);
      const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
      for (int y = 0; y < h; ++y) {
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        std::uint8_t* to = &image.rgba[std::size_t(y) * image.width * 4];
        for (int x = 0; x < w; ++x, to += 4) {
          const guint8* p = row + x * channels;
          to[0] = p[0];
          to[1] = p[1];
          to[2] = p[2];
          to[3] = channels == 4 ? p[3] : 255;
        }
      }
      out = std::move(image);
    }
  } else {
    out = error(std::string("the ") + format + " image cannot be decoded" + (failure.empty() ? "" : ": " + failure));
  }
  g_object_unref(loader);
  return out;
#else
  (void)clock;
  return error("this build reads no encoded images (it was built without gdk-pixbuf)");
#endif
}

Result<std::vector<std::uint8_t>> read_image_file(const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::vector<std::uint8_t> out;
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    failure = path + " is not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    failure = path + " is larger than " + std::to_string(max_bytes) + " bytes";
  } else {
    // Read one byte past the bound, so a file that grew since fstat is still refused.
    out.resize(max_bytes + 1);
    std::size_t have = 0;
    while (have < out.size()) {
      const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = "cannot read " + path + ": " + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (failure.empty() && have > max_bytes) failure = path + " is larger than " + std::to_string(max_bytes) + " bytes";
    out.resize(have);
  }
  ::close(fd);
  if (!failure.empty()) return error(std::move(failure));
  return out;
}

Result<std::uint64_t> add_image(ObjectsState& state, const std::string& owner, Image image) {
  auto ticket = state.table.reserve(image.rgba.size());
  if (!ticket) return std::unexpected(ticket.error());
  auto object = std::make_shared<ImageObject>(ImageObject{std::move(image), std::move(*ticket)});
  return state.table.add(owner, ResourceKind::Image, std::move(object));
}

namespace {

// A from_bytes or from_path call on its way through the decoder.
struct DecodeJob {
  std::string owner;
  Resolver resolver;
  std::variant<std::vector<std::uint8_t>, std::string> input;  // the encoded bytes, or the path to read them from
};

std::uint64_t held_bytes(const DecodeJob& job) {
  const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&job.input);
  return bytes ? bytes->size() : 0;
}

// Decodes waiting and running (main thread only). A few run at once on the blocking pool; the others wait
// here, bounded in number and in the bytes they hold.
struct DecodeQueue {
  std::deque<DecodeJob> waiting;
  std::uint64_t waiting_bytes = 0;
  std::size_t running = 0;
};

Result<Image> decode_input(const DecodeJob& job, const ResourceLimits& limits) {
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&job.input)) return decode_image(*bytes, limits);
  auto read = read_image_file(std::get<std::string>(job.input), limits.encoded_image_bytes);
  if (!read) return std::unexpected(read.error());
  return decode_image(*read, limits);
}

Result<Json> made_image(ObjectsState& state, const std::string& owner, Result<Image> image) {
  if (!image) return std::unexpected(image.error());
  auto rid = add_image(state, owner, std::move(*image));
  if (!rid) return std::unexpected(rid.error());
  return Json(*rid);
}

// Starts what may start; each finished decode comes back to the main loop, enters its image and starts the next.
void run_decodes(const std::shared_ptr<ObjectsState>& state, const std::shared_ptr<DecodeQueue>& queue,
                 const WeakApp& app) {
  const ResourceLimits limits = state->table.limits();
  runtime::Runtime& rt = state->decoder ? *state->decoder : runtime::shared();
  while (queue->running < std::max<std::size_t>(limits.decodes_at_once, 1) && !queue->waiting.empty()) {
    DecodeJob job = std::move(queue->waiting.front());
    queue->waiting.pop_front();
    queue->waiting_bytes -= held_bytes(job);
    ++queue->running;
    const Resolver resolver = job.resolver;
    std::weak_ptr<ObjectsState> weak_state = state;
    std::weak_ptr<DecodeQueue> weak_queue = queue;
    auto decode = [job = std::move(job), limits, app, weak_state, weak_queue]() mutable {
      Result<Image> image = decode_input(job, limits);
      job.input = std::vector<std::uint8_t>();
      auto live = app.upgrade();
      if (!live) return;  // the resolver goes unanswered, and its caller hears so
      live->post([job = std::move(job), image = std::move(image), app, weak_state, weak_queue]() mutable {
        auto state = weak_state.lock();
        auto queue = weak_queue.lock();
        if (!state || !queue) return;
        --queue->running;
        answer(job.resolver, made_image(*state, job.owner, std::move(image)));
        run_decodes(state, queue, app);
      });
    };
    if (!rt.submit_blocking(std::move(decode))) {
      --queue->running;
      resolver.reject("images cannot be decoded any more: the program is ending");
    }
  }
}

}  // namespace

Facility image_facility(std::shared_ptr<ObjectsState> state) {
  auto decodes = std::make_shared<DecodeQueue>();
  return Facility{
      "image", {}, [state, decodes](std::string_view command, const Invoke& call, const Resolver& r, const App& app) {
        const ResourceLimits& limits = state->table.limits();
        const std::string& owner = call.window_label;
        auto with_image = [&](auto f) -> Result<Json> {
          auto rid = required_id(call, command, "rid");
          if (!rid) return std::unexpected(rid.error());
          auto image = state->table.get<ImageObject>(owner, *rid, {ResourceKind::Image}, "an image");
          if (!image) return std::unexpected(image.error());
          return f((*image)->image);
        };
        Result<Json> out;
        if (command == "new") {
          out = made_image(*state, owner, image_args(call, command, limits));
        } else if (command == "from_bytes" || command == "from_path") {
          // Reading and decoding cost what the input makes them cost: never on the main loop.
          DecodeJob job{owner, r, {}};
          if (command == "from_bytes") {
            auto bytes = byte_list(call, command, "bytes", limits.encoded_image_bytes);
            if (!bytes) return r.reject(bytes.error()), true;
            job.input = std::move(*bytes);
          } else {
            auto path = required_text(call, command, "path", limits.text_bytes);
            if (!path) return r.reject(path.error()), true;
            job.input = std::move(*path);
          }
          if (decodes->waiting.size() >= limits.waiting_decodes)
            return r.reject("too many images wait to be decoded: at most " + std::to_string(limits.waiting_decodes)),
                   true;
          if (decodes->waiting_bytes + held_bytes(job) > limits.waiting_decode_bytes)
            return r.reject("the images that wait to be decoded would hold more than " +
                            std::to_string(limits.waiting_decode_bytes) + " bytes"),
                   true;
          decodes->waiting_bytes += held_bytes(job);
          decodes->waiting.push_back(std::move(job));
          run_decodes(state, decodes, app.downgrade());
          return true;
        } else if (command == "rgba") {
          out = with_image([](const Image& i) {
            Json bytes = Json::array();
            for (std::uint8_t b : i.rgba) bytes.push_back(b);
            return Result<Json>(std::move(bytes));
          });
        } else if (command == "size") {
          out = with_image([](const Image& i) { return Result<Json>(Json{{"width", i.width}, {"height", i.height}}); });
        } else {
          return false;
        }
        answer(r, out);
        return true;
      }};
}

}  // namespace shell::facilities
