#pragma once
// The bodies of the two pairing requests. They come from other devices, so they are read by the strict reader:
// nesting is capped and every byte of the body is accounted for.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "lan_storage/records.hpp"

namespace app_lib::lan_storage {

// Strict readers of the pairing bodies: one JSON value with optional surrounding white space; an object with
// both members as strings (in any order, each at most once, other members ignored) or an array of exactly two
// strings in field order. Values nested deeper than kMaxJsonNesting are refused. The error says why.
inline constexpr std::size_t kMaxJsonNesting = 128;
std::expected<PairReq, std::string> read_pair_req(std::string_view body);
std::expected<VerifyReq, std::string> read_verify_req(std::string_view body);

}  // namespace app_lib::lan_storage
