#pragma once
// The built-in "image" facility: new, from_bytes, from_path, rgba, size. Images live in the resource table;
// encoded ones are decoded with gdk-pixbuf's loaders, their declared size checked before any pixel is made.
#include <memory>
#include <span>

#include "shell/facilities/resources.hpp"

namespace shell::facilities {

// PNG, JPEG, GIF (its first frame), ICO (its first image) or BMP, to RGBA; larger than the limits' image
// bounds is an error, found from the header before the pixels are allocated.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, const ResourceLimits& limits);

// The file's bytes, at most `max_bytes`: a regular file only, opened without waiting (a FIFO never blocks us).
Result<std::vector<std::uint8_t>> read_image_file(const std::string& path, std::size_t max_bytes);

// An image entered in the table for `owner`, or the bound it crosses.
Result<std::uint64_t> add_image(ObjectsState& state, const std::string& owner, Image image);

Facility image_facility(std::shared_ptr<ObjectsState> state);

}  // namespace shell::facilities
