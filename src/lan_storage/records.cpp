/*
 * Turns the locker's records into ordered_json objects, whose insertion order fixes the member
 * order in the text, and writes tree replies straight to text. tree_json_text first reserves the
 * length the tree would take with nothing escaped. It then appends each node recursively, escaping
 * strings through dump_json so that its output matches json_text(to_json(r)). public_share_info
 * narrows a mounted folder to what other devices see.
 */
#include "lan_storage/records.hpp"

#include "util/json.hpp"

namespace app_lib::lan_storage {

// Member names and insertion order make up the text sent out, so renaming or reordering a line
// changes what every reader receives.
Json to_json(const ServerInfo& r) {
  Json o = Json::object();
  o["isRunning"] = r.isRunning;
  o["port"] = r.port;
  o["boundAddress"] = r.boundAddress;
  o["peerId"] = r.peerId;
  o["deviceName"] = r.deviceName;
  o["mountsCount"] = r.mountsCount;
  o["authMode"] = r.authMode;
  return o;
}

// The root identity is not written.
Json to_json(const MountedFolder& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["label"] = r.label;
  o["path"] = r.path;
  o["mountedAt"] = r.mountedAt;
  o["fileCount"] = r.fileCount;
  o["totalSize"] = r.totalSize;
  o["lastMtime"] = r.lastMtime;
  o["fingerprintHash"] = r.fingerprintHash;
  return o;
}

Json to_json(const PublicShareInfo& r) {
  Json o = Json::object();
  o["id"] = r.id;
  o["label"] = r.label;
  o["fileCount"] = r.fileCount;
  o["totalSize"] = r.totalSize;
  o["mountedAt"] = r.mountedAt;
  return o;
}

// Recursion is bounded: walks stop descending at depth 12 (and at the first repeat of a link target).
Json to_json(const FileNode& r) {
  Json o = Json::object();
  o["name"] = r.name;
  o["path"] = r.path;
  o["isDir"] = r.isDir;
  o["size"] = r.size;
  o["modifiedAt"] = r.modifiedAt;
  // An absent children list writes no key. A present but empty one writes "children":[], which
  // keeps an empty directory apart from a file.
  if (r.children) {
    Json children = Json::array();
    children.get_ref<Json::array_t&>().reserve(r.children->size());
    for (const auto& c : *r.children) children.push_back(to_json(c));
    o["children"] = std::move(children);
  }
  return o;
}

Json to_json(const TreeResponse& r) {
  Json o = Json::object();
  o["mountId"] = r.mountId;
  o["label"] = r.label;
  o["root"] = to_json(r.root);
  return o;
}

Json to_json(const PendingPairRequest& r) {
  Json o = Json::object();
  o["requestId"] = r.requestId;
  o["peerId"] = r.peerId;
  o["deviceName"] = r.deviceName;
  o["pin"] = r.pin;
  o["createdAt"] = r.createdAt;
  o["expiresAt"] = r.expiresAt;
  o["failedAttempts"] = r.failedAttempts;
  return o;
}

Json to_json(const AuthorizedPeer& r) {
  Json o = Json::object();
  o["token"] = r.token;
  o["peerId"] = r.peerId;
  o["deviceName"] = r.deviceName;
  o["createdAt"] = r.createdAt;
  o["expiresAt"] = r.expiresAt;
  return o;
}

Json to_json(const PairReq& r) {
  Json o = Json::object();
  o["peerId"] = r.peerId;
  o["deviceName"] = r.deviceName;
  return o;
}

Json to_json(const VerifyReq& r) {
  Json o = Json::object();
  o["peerId"] = r.peerId;
  o["pin"] = r.pin;
  return o;
}

Json to_json(const PairRequestResponse& r) {
  Json o = Json::object();
  o["status"] = r.status;
  o["message"] = r.message;
  return o;
}

Json to_json(const PairVerifyResponse& r) {
  Json o = Json::object();
  o["status"] = r.status;
  o["token"] = r.token;
  o["expiresIn"] = r.expiresIn;
  return o;
}

std::string json_text(const Json& value) { return util::dump_json(value); }

namespace {

// Escaping goes through dump_json on a one-string value, so quotes, control characters and invalid
// UTF-8 come out exactly as json_text writes them.
void append_string(std::string& out, const std::string& text) { out += util::dump_json(Json(text)); }

void append_node(std::string& out, const FileNode& n) {
  out += "{\"name\":";
  append_string(out, n.name);
  out += ",\"path\":";
  append_string(out, n.path);
  // Each literal carries the comma and the "size" key, matching to_json's member order.
  out += n.isDir ? ",\"isDir\":true,\"size\":" : ",\"isDir\":false,\"size\":";
  out += std::to_string(n.size);
  out += ",\"modifiedAt\":";
  out += std::to_string(n.modifiedAt);
  // Same rule as to_json: a directory with no entries still writes an empty array.
  if (n.children) {
    out += ",\"children\":[";
    for (std::size_t i = 0; i < n.children->size(); ++i) {
      if (i > 0) out += ',';
      append_node(out, (*n.children)[i]);  // as deep as the tree, which its readers bound
    }
    out += ']';
  }
  out += '}';
}

// The text's length when nothing needs escaping: reserved at once, so a large reply is not built by
// doubling, which leaves a trail of freed buffers the size of the reply behind in the allocator.
std::size_t digits(std::uint64_t v) {
  // Counts decimal digits: 0 and 9 give 1, 10 gives 2, and the largest uint64 gives 20.
  std::size_t d = 1;
  for (; v >= 10; v /= 10) ++d;
  return d;
}

// Sums the fixed keys and punctuation (with empty strings), the raw name and path bytes and the
// digit counts. A present list adds its key and brackets, plus one per child for a comma. Escaped
// characters change the length, so the string may still grow past this reservation.
std::size_t plain_node_length(const FileNode& n) {
  std::size_t len = std::string_view("{\"name\":\"\",\"path\":\"\",\"isDir\":false,\"size\":,\"modifiedAt\":}").size() +
                    n.name.size() + n.path.size() + digits(n.size) + digits(n.modifiedAt);
  if (n.children) {
    len += std::string_view(",\"children\":[]").size();
    for (const auto& c : *n.children) len += plain_node_length(c) + 1;
  }
  return len;
}

}  // namespace

std::string tree_json_text(const TreeResponse& r) {
  std::string out;
  // The 64 covers the outer keys, quotes and braces around the two strings.
  out.reserve(64 + r.mountId.size() + r.label.size() + plain_node_length(r.root));
  out += "{\"mountId\":";
  append_string(out, r.mountId);
  out += ",\"label\":";
  append_string(out, r.label);
  out += ",\"root\":";
  append_node(out, r.root);
  out += '}';
  return out;
}

// The path, lastMtime, fingerprintHash and root identity are left out.
PublicShareInfo public_share_info(const MountedFolder& m) {
  return PublicShareInfo{
      .id = m.id, .label = m.label, .fileCount = m.fileCount, .totalSize = m.totalSize, .mountedAt = m.mountedAt};
}

}  // namespace app_lib::lan_storage
