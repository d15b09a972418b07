/*
 * Turns the raw bodies of the two pairing requests into records. Both readers share one helper
 * that ties two named string fields to a pair and runs the strict JSON reader over the body. A
 * body is accepted only when the record reads and the reader's finish step then succeeds;
 * otherwise the reader's error text is passed back unchanged.
 */
#include "lan_storage/server/pair_bodies.hpp"

#include <array>
#include <string>

#include "lan_storage/json_reader.hpp"

namespace app_lib::lan_storage {

namespace {

// Reads {first, second} from an object naming both members or an array of exactly two strings.
std::expected<std::pair<std::string, std::string>, std::string> read_two_strings(std::string_view body,
                                                                                 std::string_view record,
                                                                                 std::string_view first,
                                                                                 std::string_view second) {
  std::pair<std::string, std::string> out;
  // The fields write straight into `out`, so `out` is declared first and must outlive the read.
  const std::array<JsonField, 2> fields{JsonField{first, json_string_into(out.first)},
                                        JsonField{second, json_string_into(out.second)}};
  JsonReader r(body, kMaxJsonNesting);
  // With as_array set, the same two fields are also matched by position, so `["a","b"]` reads like
  // the object form.
  if (auto read = read_json_record(r, 0, record, fields, /*as_array=*/true); !read)
    return std::unexpected(read.error());
  // Rejects a body with anything after the value, such as `{"peerId":"a","deviceName":"b"} x`.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return out;
}

}  // namespace

std::expected<PairReq, std::string> read_pair_req(std::string_view body) {
  auto fields = read_two_strings(body, "struct PairReq", "peerId", "deviceName");
  if (!fields) return std::unexpected(fields.error());
  // The strings are moved out of the pair, which is not used afterwards.
  return PairReq{.peerId = std::move(fields->first), .deviceName = std::move(fields->second)};
}

std::expected<VerifyReq, std::string> read_verify_req(std::string_view body) {
  auto fields = read_two_strings(body, "struct VerifyReq", "peerId", "pin");
  if (!fields) return std::unexpected(fields.error());
  return VerifyReq{.peerId = std::move(fields->first), .pin = std::move(fields->second)};
}

}  // namespace app_lib::lan_storage
