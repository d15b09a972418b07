/*
 * Serves GET /api/file. It checks the mount_id and path query parameters against the mounts table,
 * then runs the lookup on the share's lane under one time limit shared with the body. From the
 * file found it builds a 200 or 206 head and streams the body from the range's start. Confinement
 * works in layers: resolve_in_share checks the request's names, resolves them inside the canonical
 * root and checks the names again. open_served_file then opens without links and checks where the
 * descriptor really lies, and find_served_file brackets both with the mount identity check.
 * Refusals become JSON replies, and I/O errors go back to the caller.
 */
#include "lan_storage/server/file_route.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/path_safety.hpp"
#include "lan_storage/server/connection.hpp"
#include "lan_storage/server/file_send.hpp"
#include "lan_storage/text.hpp"
#include "runtime/spawn_blocking.hpp"
#include "util/os_path.hpp"

namespace app_lib::lan_storage {

namespace {

using asio::ip::tcp;

// Shared by the text checks and the descriptor checks, so a refusal reads the same whichever layer
// catches it.
constexpr std::string_view kHiddenRefusal = "Access denied: access to hidden or protected entries forbidden";
constexpr std::string_view kEscapeRefusal = "Access denied: path escapes mounted directory";

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Searched from the start, one entry at a time; extensions are lowercase because mime_type_for
// lowercases before comparing.
constexpr std::array<MimeEntry, 22> kMimeTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"zip", "application/zip"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/plain; charset=utf-8"},
    {"log", "text/plain; charset=utf-8"},
}};

// A drive ("C:", any ASCII letter) at the start: an absolute path on the systems where peers may run.
bool starts_with_drive(std::string_view path) {
  // "C:" and "c:/x" count; "1:x" and a lone "C" do not.
  if (path.size() < 2 || path[1] != ':') return false;
  const char c = path[0];
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Every name of the canonical path below the root, checked as the request's names were.
bool holds_left_out_name_below(std::string_view canonical, std::string_view root) {
  // Skips as many names as the root has, so only names below it are checked: with root /srv/share
  // and /srv/share/a/b, only "a" and "b" are looked at.
  const auto names = path_components(canonical);
  const std::size_t skip = path_components(root).size();
  for (std::size_t i = skip; i < names.size(); ++i)
    if (is_left_out_name(name_text(names[i]))) return true;
  return false;
}

// The errno is turned into its text inside a 500 reply.
JsonReply open_failure(int error) { return json_error(500, "Failed to open file: " + os_error_text(error)); }

// Where the descriptor really is now, as the kernel names it.
std::expected<std::string, int> descriptor_path(int fd) { return read_link("/proc/self/fd/" + std::to_string(fd)); }

// The headers shared by 200 and 206 replies. nosniff and the sandboxing CSP keep a browser from
// running served content as a page, and the name is already cleaned for the quotes.
void append_head_tail(std::string& out, const FileReplyHead& head) {
  out += "Accept-Ranges: bytes\r\nAccess-Control-Allow-Origin: ";
  out += head.origin;
  out += "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n";
  out += head.attachment ? "Content-Disposition: attachment; filename=\"" : "Content-Disposition: inline; filename=\"";
  out += head.name;
  out += "\"\r\nConnection: close\r\n\r\n";
}

// The job runner supplies the stop token (the call passes only the other three arguments); it is
// unused here.
std::expected<ServedFile, JsonReply> find_job(const std::stop_token&, const std::string& mount_path,
                                              const std::string& requested, const MountIdentity& identity) {
  return find_served_file(mount_path, requested, identity);
}

}  // namespace

// Worked examples for a 1000-byte file: "bytes=100-" gives 100..999, "bytes=500-2000" gives
// 500..999, "bytes=-300" gives 700..999, "bytes=-5000" gives 0..999. "bytes=1000-" and "bytes=5-3"
// give nothing.
std::optional<ByteRange> parse_range_header(std::string_view value, std::uint64_t size) {
  if (size == 0) return std::nullopt;
  value = trim_unicode_white_space(value);
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first = trim_unicode_white_space(value.substr(0, dash));
  const std::string_view second = trim_unicode_white_space(value.substr(dash + 1));
  if (!first.empty()) {
    const auto start = parse_decimal_u64(first);
    if (!start) return std::nullopt;
    // Without a second number the range runs to the last byte.
    std::uint64_t end = size - 1;
    if (!second.empty()) {
      const auto given = parse_decimal_u64(second);
      if (!given) return std::nullopt;
      end = *given;
    }
    // An end past the file is clamped to the last byte, but a start at or past the end is refused.
    if (*start >= size || end < *start) return std::nullopt;
    return ByteRange{*start, std::min(end, size - 1)};
  }
  if (second.empty()) return std::nullopt;
  const auto count = parse_decimal_u64(second);
  // "bytes=-0" asks for no bytes and is refused.
  if (!count || *count == 0) return std::nullopt;
  // A suffix longer than the file starts at byte 0.
  return ByteRange{*count > size ? 0 : size - *count, size - 1};
}

// Without a dot the whole text is lowercased and compared; a dot in a folder name yields an
// extension such as "b/c" for "/a.b/c", which matches nothing.
std::string mime_type_for(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  const std::string extension = unicode_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
  for (const MimeEntry& entry : kMimeTypes)
    if (entry.extension == extension) return std::string(entry.type);
  return "application/octet-stream";
}

std::string download_name_or_default(const std::optional<std::string>& name) { return name ? *name : "file"; }

// For example, `a"b\c.txt` becomes `abc.txt`.
std::string clean_download_name(std::string_view name) {
  std::string out = without_control_characters(name);
  std::erase_if(out, [](char c) { return c == '"' || c == '\\'; });
  return out;
}

// Every name is checked before the file system is touched, then the resolved result is checked
// again.
std::expected<ResolvedPath, std::string> resolve_in_share(std::string_view mount_path, std::string_view requested) {
  const std::string_view trimmed = trim_unicode_white_space(requested);
  if (util::holds_nul(trimmed)) return std::unexpected(std::string("Invalid path containing null bytes"));
  std::string relative(trimmed);
  // Backslashes become separators, so "a\..\b" is caught by the ".." check like "a/../b".
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // Leading slashes are dropped, so "//x" is taken as "x" inside the share rather than refused.
  relative.erase(0, relative.find_first_not_of('/'));
  if (starts_with_drive(relative)) return std::unexpected(std::string("Access denied: absolute path forbidden"));
  std::string joined;
  // The path is rebuilt from the checked names only, with empty components left to
  // path_components.
  for (const std::string_view name : path_components(relative)) {
    if (name == "..") return std::unexpected(std::string("Access denied: path traversal (..) forbidden"));
    if (is_left_out_name(name)) return std::unexpected(std::string(kHiddenRefusal));
    joined += '/';
    joined += name_bytes(name);
  }

  // The root is canonicalised on every call, so a moved mount is seen at the time of the request.
  auto root = canonical_path(std::string(mount_path));
  if (!root) return std::unexpected("Invalid mount root path: " + os_error_text(root.error()));
  auto found = resolve_inside(*root, *root, joined);
  // An escape gets the 403 escape text; any other failure reports the OS error.
  if (!found && found.error() == kLeadsOutOfShare) return std::unexpected(std::string(kEscapeRefusal));
  if (!found) return std::unexpected("File not found or inaccessible: " + os_error_text(found.error()));
  // A link with an ordinary name may resolve to a hidden entry inside the share, so the resolved
  // names are checked too.
  if (holds_left_out_name_below(found->path, *root)) return std::unexpected(std::string(kHiddenRefusal));
  return ResolvedPath{std::move(*root), std::move(found->path)};
}

std::expected<std::string, std::string> resolve_safe_path(std::string_view mount_path, std::string_view requested) {
  auto resolved = resolve_in_share(mount_path, requested);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->path);
}

// The stat before opening rejects directories and non-regular entries without opening them.
std::expected<ServedFile, JsonReply> open_served_file(const ResolvedPath& resolved) {
  struct stat st;
  if (::stat(resolved.path.c_str(), &st) != 0) return std::unexpected(json_error(404, "File not found"));
  if (S_ISDIR(st.st_mode)) return std::unexpected(json_error(400, "Cannot stream a directory"));
  // A FIFO would hang the reader and a device must not be read at all.
  if (!S_ISREG(st.st_mode)) return std::unexpected(json_error(404, "File not found"));

  // O_NONBLOCK keeps the open from hanging if a FIFO was swapped in after the stat.
  util::UniqueFd fd = open_without_links(resolved.path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(open_failure(errno));
  // What was opened may differ from what was looked at: check the descriptor itself.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(open_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(json_error(404, "File not found"));
  // Reads the /proc/self/fd link, so the kernel's own view of the opened file is what must lie
  // inside the root.
  auto where = descriptor_path(fd.get());
  if (!where) return std::unexpected(open_failure(where.error()));
  if (!path_inside_root(*where, resolved.root)) return std::unexpected(json_error(403, kEscapeRefusal));
  if (holds_left_out_name_below(*where, resolved.root)) return std::unexpected(json_error(403, kHiddenRefusal));
  // The size comes from the descriptor's fstat, not from the earlier stat of the path.
  return ServedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), text_of(resolved.path)};
}

std::expected<ServedFile, JsonReply> find_served_file(const std::string& mount_path, const std::string& requested,
                                                      const MountIdentity& identity) {
  // With no known identity there is no check; otherwise the mount's root must still open as the
  // same identity, and its error text goes into the 403.
  auto still_mounted = [&]() -> std::optional<JsonReply> {
    if (!identity.known()) return std::nullopt;
    auto root = open_mount_root(mount_path, identity);
    if (root) return std::nullopt;
    return json_error(403, "Invalid mount root path: " + root.error());
  };
  // Checked again after opening, catching a root replaced while the file was being found.
  if (auto refused = still_mounted()) return std::unexpected(std::move(*refused));
  auto resolved = resolve_in_share(mount_path, requested);
  if (!resolved) return std::unexpected(json_error(403, resolved.error()));
  // The root must still lie where it was (a canonical path that moved is no longer the mount's).
  if (identity.known() && resolved->root != mount_path)
    return std::unexpected(json_error(403, "Invalid mount root path: " + std::string(kReplacedRootError)));
  auto file = open_served_file(*resolved);
  if (!file) return file;
  if (auto refused = still_mounted()) return std::unexpected(std::move(*refused));
  return file;
}

// For the range 100..199 of a 1000-byte file: "Content-Range: bytes 100-199/1000" and
// Content-Length 100.
std::string file_reply_head(const FileReplyHead& head, const std::optional<ByteRange>& range) {
  std::string out;
  out.reserve(320 + head.origin.size() + head.name.size());
  if (range) {
    out += "HTTP/1.1 206 Partial Content\r\nContent-Type: ";
    out += head.content_type;
    out += "\r\nContent-Range: bytes ";
    out += std::to_string(range->start) + "-" + std::to_string(range->end) + "/" + std::to_string(head.size);
    out += "\r\nContent-Length: ";
    out += std::to_string(range->end - range->start + 1);
  } else {
    out += "HTTP/1.1 200 OK\r\nContent-Type: ";
    out += head.content_type;
    out += "\r\nContent-Length: ";
    out += std::to_string(head.size);
  }
  out += "\r\n";
  append_head_tail(out, head);
  return out;
}

std::string range_not_satisfiable_reply(std::uint64_t size, std::string_view origin) {
  std::string out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */";
  out += std::to_string(size);
  out += "\r\nAccess-Control-Allow-Origin: ";
  out += origin;
  out += "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  return out;
}

asio::awaitable<std::error_code> serve_file_route(net::Stream& socket, const LanRequest& request,
                                                  const ServerHandles& handles) {
  // Checked in order: mount_id, path, a readable mounts table, then the mount itself. The first
  // failure is the reply.
  const auto mount_id = request.query.find("mount_id");
  const auto path = request.query.find("path");
  std::optional<JsonReply> refusal;
  std::string mount_path;
  MountIdentity identity;
  if (mount_id == request.query.end()) {
    refusal = json_error(400, "Missing mount_id");
  } else if (path == request.query.end()) {
    refusal = json_error(400, "Missing path parameter");
  } else if (auto table = handles.mounts->read(); !table) {
    refusal = json_error(404, "Mount not found");
  } else if (auto it = (*table)->find(mount_id->second); it == (*table)->end()) {
    refusal = json_error(404, "Mount not found");
  } else {
    // Copied out, so nothing of the table is held once the if chain ends.
    mount_path = it->second.path;
    identity = it->second.root;
  }
  if (refusal) co_return co_await send_json_reply(socket, *refusal, request.origin);

  // Resolving and opening look at the share's file system: in its lane, never on this worker.
  const LanServerSettings& settings = handles.env->settings;
  // The lane is chosen by the mount's device.
  const std::shared_ptr<ShareLane> lane = handles.env->lanes.lane(identity.device);
  // One watch for the request's file-system work, the lookup and every part of the body.
  PeerJobs jobs(socket, settings.fs_wait_limit, co_await asio::this_coro::executor);
  // Three layers: the outer one says whether the wait gave up, the middle one whether the job
  // itself failed, and the inner one is find_served_file's own refusal.
  auto looked_up = co_await jobs.run(lane, find_job, std::move(mount_path), path->second, identity);
  if (!looked_up) {
    // The client hung up, so no reply is sent.
    if (looked_up.error() == FsGaveUp::HungUp) co_return std::make_error_code(std::errc::connection_aborted);
    // Any other give-up means the file-system wait ran past its limit: 504.
    const JsonReply late = json_error(504, fs_timeout_error(settings.fs_wait_limit));
    co_return co_await send_json_reply(socket, late, request.origin);
  }
  if (!*looked_up) {
    const JsonReply failed = json_error(500, "Failed to open file: " + looked_up->error());
    co_return co_await send_json_reply(socket, failed, request.origin);
  }
  auto& found = **looked_up;
  // Refusals from the lookup (403, 404, 400, 500) are sent as they are.
  if (!found) co_return co_await send_json_reply(socket, found.error(), request.origin);
  ServedFile& file = *found;

  const auto last = last_path_component(file.path);
  // Only download=1 asks for an attachment; any other value or none gives inline.
  const auto download = request.query.find("download");
  const FileReplyHead head{
      .content_type = mime_type_for(file.path),
      .size = file.size,
      .origin = request.origin,
      .attachment = download != request.query.end() && download->second == "1",
      .name = clean_download_name(download_name_or_default(last ? std::optional<std::string>(*last) : std::nullopt)),
  };
  std::optional<ByteRange> range;
  if (const auto header = request.http.headers.find("range"); header != request.http.headers.end()) {
    range = parse_range_header(header->second, file.size);
    // A bad Range on a non-empty file gets 416. On an empty file the header is ignored and a 200
    // with no body is sent.
    if (!range && file.size > 0) {
      const std::string reply = range_not_satisfiable_reply(file.size, request.origin);
      co_return co_await send_reply(socket, reply);
    }
  }

  const std::string bytes = file_reply_head(head, range);
  if (auto ec = co_await write_within(socket, bytes, settings.write_time_limit)) co_return ec;
  // The body is read from the range's start by offset: the file's position is never moved.
  const std::uint64_t offset = range ? range->start : 0;
  // The range is inclusive: 100..199 gives offset 100 and count 100.
  const std::uint64_t count = range ? range->end - range->start + 1 : file.size;
  FileSendOptions options;
  options.zero_copy = settings.zero_copy;
  options.write_limit = settings.write_time_limit;
  options.fs_wait_limit = settings.fs_wait_limit;
  // The body reads use the same lane and the same watch as the lookup, so one time limit covers
  // the whole request.
  options.lane = lane;
  options.jobs = &jobs;
  if (auto ec = co_await send_file_body(socket, std::move(file.fd), offset, count, std::move(options))) co_return ec;
  // After the whole body the send side is shut, matching the head's "Connection: close".
  shutdown_send(socket);
  co_return std::error_code();
}

}  // namespace app_lib::lan_storage
