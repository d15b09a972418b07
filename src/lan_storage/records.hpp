#pragma once
// The locker's records and their JSON forms. Each record is written compactly with its members in the order
// the type declares them; these texts go out unchanged as HTTP bodies, event payloads and command results.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::lan_storage {

using Json = nlohmann::ordered_json;

inline constexpr std::uint16_t kDefaultLanPort = 42880;

struct ServerInfo {
  bool isRunning = false;
  std::uint16_t port = kDefaultLanPort;
  std::string boundAddress = "0.0.0.0";
  std::string peerId{};
  std::string deviceName{};
  std::uint64_t mountsCount = 0;
  std::string authMode = "pin";
  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// The mounted folder as it was checked at mount time (device and inode). Not part of the record's JSON: it lets
// every later use refuse a root that has been renamed away and replaced since. All zeros: not known.
struct MountIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool known() const { return device != 0 || inode != 0; }
  friend bool operator==(const MountIdentity&, const MountIdentity&) = default;
};

struct MountedFolder {
  std::string id{};
  std::string label{};
  std::string path{};
  std::uint64_t mountedAt = 0;
  std::uint64_t fileCount = 0;
  std::uint64_t totalSize = 0;
  std::uint64_t lastMtime = 0;
  std::uint64_t fingerprintHash = 0;
  MountIdentity root{};
  friend bool operator==(const MountedFolder&, const MountedFolder&) = default;
};

// A share as other devices see it: no path, and "mountedAt" last.
struct PublicShareInfo {
  std::string id{};
  std::string label{};
  std::uint64_t fileCount = 0;
  std::uint64_t totalSize = 0;
  std::uint64_t mountedAt = 0;
  friend bool operator==(const PublicShareInfo&, const PublicShareInfo&) = default;
};

struct FileNode {
  std::string name{};
  std::string path{};  // relative to the mount, "/"-separated; "" for the root
  bool isDir = false;
  std::uint64_t size = 0;
  std::uint64_t modifiedAt = 0;
  std::optional<std::vector<FileNode>> children{};  // present for every directory, absent otherwise
  friend bool operator==(const FileNode&, const FileNode&) = default;
};

struct TreeResponse {
  std::string mountId{};
  std::string label{};
  FileNode root{};
};

struct PendingPairRequest {
  std::string requestId{};
  std::string peerId{};
  std::string deviceName{};
  std::string pin{};
  std::uint64_t createdAt = 0;
  std::uint64_t expiresAt = 0;
  std::uint64_t failedAttempts = 0;
  friend bool operator==(const PendingPairRequest&, const PendingPairRequest&) = default;
};

struct AuthorizedPeer {
  std::string token{};
  std::string peerId{};
  std::string deviceName{};
  std::uint64_t createdAt = 0;
  std::uint64_t expiresAt = 0;
  friend bool operator==(const AuthorizedPeer&, const AuthorizedPeer&) = default;
};

struct PairReq {
  std::string peerId{};
  std::string deviceName{};
  friend bool operator==(const PairReq&, const PairReq&) = default;
};

struct VerifyReq {
  std::string peerId{};
  std::string pin{};
  friend bool operator==(const VerifyReq&, const VerifyReq&) = default;
};

struct PairRequestResponse {
  std::string status = "pending";
  std::string message{};
};

struct PairVerifyResponse {
  std::string status = "approved";
  std::string token{};
  std::uint64_t expiresIn = 86400;
};

// One other copy of the program found by discovery; discovery fills the table and gives it its JSON form.
struct DiscoveredPeer {
  std::string peerId{};
  std::string deviceName{};
  std::string hostIp{};
  std::uint16_t port = 0;
  std::uint64_t mountsCount = 0;
  std::string authMode{};
  std::uint64_t lastSeen = 0;
  bool isOnline = false;
  bool isPaired = false;
  // Not part of the record's JSON: lastSeen on the steady clock (util::steady_seconds), which ages the entry,
  // so a step of the wall clock neither ages every peer at once nor keeps a silent one online.
  std::uint64_t lastSeenSteady = 0;
};

// The statistics of one mount, copied into the MountedFolder fields of the same names.
struct MountStats {
  std::uint64_t fileCount = 0;
  std::uint64_t totalSize = 0;
  std::uint64_t lastMtime = 0;
  std::uint64_t fingerprintHash = 0;
  friend bool operator==(const MountStats&, const MountStats&) = default;
};

Json to_json(const ServerInfo& r);
Json to_json(const MountedFolder& r);
Json to_json(const PublicShareInfo& r);
Json to_json(const FileNode& r);
Json to_json(const TreeResponse& r);
Json to_json(const PendingPairRequest& r);
Json to_json(const AuthorizedPeer& r);
Json to_json(const PairReq& r);
Json to_json(const VerifyReq& r);
Json to_json(const PairRequestResponse& r);
Json to_json(const PairVerifyResponse& r);

// The same text as json_text(to_json(r)), written straight from the records: a tree of a large share would
// otherwise cost a JSON value per node on top of the records and the text.
std::string tree_json_text(const TreeResponse& r);

template <class Record>
Json to_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// Compact JSON text; invalid UTF-8 inside a text becomes U+FFFD instead of failing.
std::string json_text(const Json& value);
template <class Record>
std::string to_json_text(const Record& record) {
  return json_text(to_json(record));
}

PublicShareInfo public_share_info(const MountedFolder& mount);

}  // namespace app_lib::lan_storage
