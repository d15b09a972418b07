#pragma once
// GET /api/file: one file of a mounted folder, whole or as one byte range. Every request is confined to the
// share: the path is checked as text, resolved, checked again, and the opened descriptor once more, so a link
// swapped in meanwhile cannot lead out. Only regular files are served.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lan_storage/records.hpp"
#include "lan_storage/server/http_reply.hpp"
#include "util/unique_fd.hpp"

namespace app_lib::lan_storage {

inline constexpr std::size_t kFileChunkBytes = 65536;

// An inclusive byte range, start <= end < size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// One range of "bytes=a-b", "bytes=a-" or "bytes=-n" that fits a file of `size` bytes; nothing otherwise
// (several ranges, another unit, an empty file).
std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size);

// By the extension after the last "." of the whole text, in any letter case; "application/octet-stream"
// for the rest.
std::string mime_type_for(std::string_view path);

std::string download_name_or_default(const std::optional<std::string>& name);
// The name as it goes between the quotation marks of Content-Disposition: without control characters,
// quotation marks and backslashes, which could end the header or the quoted text.
std::string clean_download_name(std::string_view name);

// The share's canonical folder and the canonical path of the entry asked for inside it.
struct ResolvedPath {
  std::string root;
  std::string path;
};

// The request's path (slash and backslash separate) checked and resolved inside the mount: no NUL, no
// drive or root, no "..", no hidden or protected name before or after the links are resolved, nothing that
// resolves outside the share (a link leading out is refused without looking at its target). Its names are
// taken as trees list them (name_bytes). The error is the text of the 403 reply.
std::expected<ResolvedPath, std::string> resolve_in_share(std::string_view mount_path, std::string_view requested);
std::expected<std::string, std::string> resolve_safe_path(std::string_view mount_path, std::string_view requested);

struct ServedFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
  std::string path;  // canonical, as text
};

// Opens what `resolve_in_share` found, without following a link on the way, non-blocking, and only when it
// is a regular file whose descriptor still lies inside the share. The error is the reply to send.
std::expected<ServedFile, JsonReply> open_served_file(const ResolvedPath& resolved);

// Both of the above (blocking: run it on the blocking pool). With the mount's identity, a mounted folder
// replaced since it was mounted is refused (403 "Invalid mount root path: ..."), before the file is looked
// for and again once it is open.
std::expected<ServedFile, JsonReply> find_served_file(const std::string& mount_path, const std::string& requested,
                                                      const MountIdentity& identity = {});

struct FileReplyHead {
  std::string content_type;
  std::uint64_t size = 0;
  std::string origin;
  bool attachment = false;
  std::string name;  // cleaned
};
// The 200 head, or the 206 head of `range`.
std::string file_reply_head(const FileReplyHead& head, const std::optional<ByteRange>& range);
// The 416 reply, whole.
std::string range_not_satisfiable_reply(std::uint64_t size, std::string_view origin);

}  // namespace app_lib::lan_storage
