#pragma once
// The built-in "image" facility: new, from_bytes, from_path, rgba, size. Images live in the resource table;
// encoded ones are decoded with gdk-pixbuf's loaders, their declared size checked before any pixel is made.
#include <memory>
#include <optional>
#include <span>

#include "shell/facilities/resources.hpp"
#include "util/clock.hpp"

namespace shell::facilities {

// PNG, JPEG, GIF (its first frame), ICO (its first image) or BMP, to RGBA; larger than the limits' image
// bounds is an error, found from the header before the pixels are allocated. The work is bounded too: a JPEG
// of more than `jpeg_scans` scans is refused before it is decoded, a GIF is decoded up to the end of its first
// frame only, and a decode that has taken `decode_time` by `clock` is given up. Blocks: not for the main loop.
Result<Image> decode_image(std::span<const std::uint8_t> bytes, const ResourceLimits& limits,
                           const util::Clock& clock = util::system_clock());

// The scans (start-of-scan segments) of a JPEG, read from its marker structure without decoding; counting
// stops past `stop_after`.
std::size_t jpeg_scan_count(std::span<const std::uint8_t> bytes, std::size_t stop_after);

// Where a GIF's first frame ends (past the last block of its image data), or nothing when the file has no
// complete first frame.
std::optional<std::size_t> gif_first_frame_end(std::span<const std::uint8_t> bytes);

// The file's bytes, at most `max_bytes`: a regular file only, opened without waiting (a FIFO never blocks us).
Result<std::vector<std::uint8_t>> read_image_file(const std::string& path, std::size_t max_bytes);

// An image entered in the table for `owner`, or the bound it crosses.
Result<std::uint64_t> add_image(ObjectsState& state, const std::string& owner, Image image);

Facility image_facility(std::shared_ptr<ObjectsState> state);

}  // namespace shell::facilities
