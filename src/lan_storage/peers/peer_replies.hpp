#pragma once
// Readers of what another copy's locker server answers: the two pairing replies, the share list and a folder
// tree. Strict (one JSON value, known members once, required ones present, integers in range), nesting
// capped at 127 levels, unknown members dropped; the fault names what went wrong and where.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lan_storage/records.hpp"

namespace app_lib::lan_storage {

inline constexpr std::size_t kMaxReplyNesting = 127;
// Records one reply may hold: tree nodes, or shares in a list. Every one costs far more once built than its
// bytes in the reply, so the count is bounded, not only the reply's size. No tree that fits the peer client's
// 10 MiB limit at 80 bytes or more a node has more.
inline constexpr std::size_t kMaxReplyRecords = 131'072;

// These two also take the values alone as an array in field order.
std::expected<PairRequestResponse, std::string> read_pair_request_response(std::string_view body);
std::expected<PairVerifyResponse, std::string> read_pair_verify_response(std::string_view body);

std::expected<std::vector<PublicShareInfo>, std::string> read_public_shares(std::string_view body);
// A node's "children" may be absent or null (no list) or an array (a list, maybe empty).
std::expected<TreeResponse, std::string> read_tree_response(std::string_view body);

}  // namespace app_lib::lan_storage
