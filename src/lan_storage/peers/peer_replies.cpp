/*
 * Parses the JSON bodies of peer replies into the four record types with a JsonReader limited to
 * kMaxReplyNesting levels. read_whole resets a per-thread record budget, runs one record reader
 * and then requires finish to succeed. Each reader describes its record as a table of field names
 * bound to members and passes it to read_json_record; each share and each file node in a children
 * array spends one unit of the budget.
 */
#include "lan_storage/peers/peer_replies.hpp"

#include <array>

#include "lan_storage/json_reader.hpp"

namespace app_lib::lan_storage {

namespace {

using Result = JsonReader::Result;

// Counts the records built from one reply; past kMaxReplyRecords the reading stops with a fault.
thread_local std::size_t records_left = 0;

// Called before each element is built: with a budget of N, the element after the N-th fails and
// nothing of it is added.
Result count_record(JsonReader& r) {
  if (records_left == 0)
    return std::unexpected(
        r.fault("record limit exceeded (more than " + std::to_string(kMaxReplyRecords) + " records)"));
  --records_left;
  return {};
}

template <class Record>
std::expected<Record, std::string> read_whole(std::string_view body,
                                              Result (*read)(JsonReader&, std::size_t, Record&)) {
  Record record{};
  JsonReader r(body, kMaxReplyNesting);
  // Reset for every body, so records counted for earlier replies on this thread do not count;
  // nothing in the read suspends, so the budget is not shared mid-read.
  records_left = kMaxReplyRecords;
  if (auto v = read(r, 0, record); !v) return std::unexpected(v.error());
  // A fully read record is still rejected when finish reports a fault.
  if (auto end = r.finish(); !end) return std::unexpected(end.error());
  return record;
}

Result read_pair_request(JsonReader& r, std::size_t depth, PairRequestResponse& out) {
  const std::array<JsonField, 2> fields{JsonField{"status", json_string_into(out.status)},
                                        JsonField{"message", json_string_into(out.message)}};
  // Passes as_array as true, unlike the share, node and tree readers.
  return read_json_record(r, depth, "struct PairRequestResponse", fields, /*as_array=*/true);
}

Result read_pair_verify(JsonReader& r, std::size_t depth, PairVerifyResponse& out) {
  const std::array<JsonField, 3> fields{JsonField{"status", json_string_into(out.status)},
                                        JsonField{"token", json_string_into(out.token)},
                                        JsonField{"expiresIn", json_u64_into(out.expiresIn)}};
  return read_json_record(r, depth, "struct PairVerifyResponse", fields, /*as_array=*/true);
}

Result read_share(JsonReader& r, std::size_t depth, PublicShareInfo& out) {
  const std::array<JsonField, 5> fields{
      JsonField{"id", json_string_into(out.id)}, JsonField{"label", json_string_into(out.label)},
      JsonField{"fileCount", json_u64_into(out.fileCount)}, JsonField{"totalSize", json_u64_into(out.totalSize)},
      JsonField{"mountedAt", json_u64_into(out.mountedAt)}};
  return read_json_record(r, depth, "struct PublicShareInfo", fields);
}

Result read_shares(JsonReader& r, std::size_t depth, std::vector<PublicShareInfo>& out) {
  return read_json_array(r, depth, [&out](JsonReader& reader, std::size_t element_depth) -> Result {
    // Every share spends one unit of the budget before it is read.
    if (auto counted = count_record(reader); !counted) return counted;
    return read_share(reader, element_depth, out.emplace_back());
  });
}

// Recursion is bounded by the reader's nesting cap: every node is two levels below its parent.
Result read_file_node(JsonReader& r, std::size_t depth, FileNode& out) {
  auto children = [&out](JsonReader& reader, std::size_t member_depth) -> Result {
    // A null children member leaves no list, unlike an empty array, which yields an empty list.
    if (reader.take_null()) {
      out.children.reset();
      return {};
    }
    out.children.emplace();
    return read_json_array(reader, member_depth, [&out](JsonReader& rr, std::size_t element_depth) -> Result {
      if (auto counted = count_record(rr); !counted) return counted;
      // The node is added before it is read, so one that fails halfway stays in the list, but the
      // whole read fails then.
      return read_file_node(rr, element_depth, out.children->emplace_back());
    });
  };
  const std::array<JsonField, 6> fields{
      JsonField{"name", json_string_into(out.name)},          JsonField{"path", json_string_into(out.path)},
      JsonField{"isDir", json_bool_into(out.isDir)},          JsonField{"size", json_u64_into(out.size)},
      JsonField{"modifiedAt", json_u64_into(out.modifiedAt)}, JsonField{"children", children, /*required=*/false}};
  return read_json_record(r, depth, "struct FileNode", fields);
}

Result read_tree(JsonReader& r, std::size_t depth, TreeResponse& out) {
  const std::array<JsonField, 3> fields{
      JsonField{"mountId", json_string_into(out.mountId)}, JsonField{"label", json_string_into(out.label)},
      JsonField{"root", [&out](JsonReader& reader, std::size_t d) { return read_file_node(reader, d, out.root); }}};
  return read_json_record(r, depth, "struct TreeResponse", fields);
}

}  // namespace

std::expected<PairRequestResponse, std::string> read_pair_request_response(std::string_view body) {
  return read_whole<PairRequestResponse>(body, read_pair_request);
}

std::expected<PairVerifyResponse, std::string> read_pair_verify_response(std::string_view body) {
  return read_whole<PairVerifyResponse>(body, read_pair_verify);
}

std::expected<std::vector<PublicShareInfo>, std::string> read_public_shares(std::string_view body) {
  return read_whole<std::vector<PublicShareInfo>>(body, read_shares);
}

std::expected<TreeResponse, std::string> read_tree_response(std::string_view body) {
  return read_whole<TreeResponse>(body, read_tree);
}

}  // namespace app_lib::lan_storage
