#include "shell/gtk/pixbuf.hpp"

namespace shell::gtk {

GObjectPtr<GdkPixbuf> pixbuf_of(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() < std::size_t{image.width} * image.height * 4)
    return {};
  BytesPtr bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  // (transfer full); the pixbuf holds a reference of its own to the bytes
  return GObjectPtr<GdkPixbuf>::adopt(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width) * 4));
}

}  // namespace shell::gtk
