#pragma once
// Our images (straight RGBA, 8 bits a channel) as GdkPixbufs, for window icons and menu icons.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/types.hpp"

namespace shell::gtk {

// Null when the image is empty or has fewer bytes than its size says.
GObjectPtr<GdkPixbuf> pixbuf_of(const Image& image);

}  // namespace shell::gtk
