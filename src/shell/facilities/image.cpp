#include "shell/facilities/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef VORNA_HAVE_PIXBUF
#include <gdk-pixbuf/gdk-pixbuf.h>
#endif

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
    return error(args_error(command, "rgba",
                            "expected " + std::to_string(expected) + " bytes (width x height x 4), got " +
                                std::to_string(rgba->size())));
  return Image{std::move(*rgba), static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
}

}  // namespace

Result<Image> decode_image(std::span<const std::uint8_t> bytes, const ResourceLimits& limits) {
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
  constexpr std::size_t kChunk = 64 * 1024;
  bool written = true;
  for (std::size_t at = 0; at < bytes.size() && written && !watch.too_big; at += kChunk) {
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
  } else if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader); pixbuf && written && closed) {
    const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    if (w <= 0 || h <= 0 || !fits(w, h, limits)) {
      out = error(too_large(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0)), limits));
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

Facility image_facility(std::shared_ptr<ObjectsState> state) {
  return Facility{
      "image", {}, [state](std::string_view command, const Invoke& call, const Resolver& r, const App&) {
        const ResourceLimits& limits = state->table.limits();
        const std::string& owner = call.window_label;
        auto made = [&](Result<Image> image) -> Result<Json> {
          if (!image) return std::unexpected(image.error());
          auto rid = add_image(*state, owner, std::move(*image));
          if (!rid) return std::unexpected(rid.error());
          return Json(*rid);
        };
        auto with_image = [&](auto f) -> Result<Json> {
          auto rid = required_id(call, command, "rid");
          if (!rid) return std::unexpected(rid.error());
          auto image = state->table.get<ImageObject>(owner, *rid, {ResourceKind::Image}, "an image");
          if (!image) return std::unexpected(image.error());
          return f((*image)->image);
        };
        Result<Json> out;
        if (command == "new") {
          out = made(image_args(call, command, limits));
        } else if (command == "from_bytes") {
          auto bytes = byte_list(call, command, "bytes", limits.encoded_image_bytes);
          out = bytes ? made(decode_image(*bytes, limits)) : std::unexpected(bytes.error());
        } else if (command == "from_path") {
          auto path = required_text(call, command, "path", limits.text_bytes);
          if (!path) {
            out = std::unexpected(path.error());
          } else {
            auto bytes = read_image_file(*path, limits.encoded_image_bytes);
            out = bytes ? made(decode_image(*bytes, limits)) : std::unexpected(bytes.error());
          }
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
