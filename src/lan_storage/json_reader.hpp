#pragma once
// A strict, iterative JSON reader for what other devices send: pairing bodies, beacons and the peer client's
// replies. Records are read straight from the text field by field, so every byte is accounted for, nesting is
// capped before anything is built (skipped values are walked on a heap stack, never by recursion), and each
// fault says what went wrong and where ("missing field `x` at line 1 column 20").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace app_lib::lan_storage {

class JsonReader {
 public:
  using Result = std::expected<void, std::string>;

  // At most `max_depth` arrays and objects inside each other, the outermost counting as one.
  JsonReader(std::string_view text, std::size_t max_depth) : s_(text), max_depth_(max_depth) {}

  void skip_ws();
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c);

  // The message followed by " at line L column C" (1-based line; column = bytes read on that line).
  std::string fault(std::string_view message) const;

  // A string value (at its '"'), decoded into *out when given.
  Result string(std::string* out);
  // Any value, checked and dropped; `depth` containers are open around it.
  Result skip_value(std::size_t depth);
  // A member name and its ':'.
  Result member_name(std::string* name);
  // An integer from 0 to `max` without fraction, exponent or sign; `type` names it in faults ("u64").
  Result unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view type);
  Result boolean(bool& out);
  // Takes a null literal when one stands here.
  bool take_null();
  // Nothing but white space may follow the value.
  Result finish();

  // What kind of value starts here, in the words of a type fault ("string", "integer", "map"...).
  std::string found() const;
  // "invalid type: <found>, expected <what>"
  std::string type_fault(std::string_view expected) const;
  // Entering a container `depth` levels down; the fault when that is deeper than allowed.
  Result enter(std::size_t depth) const;

 private:
  Result scalar();
  Result literal(std::string_view word);
  Result number();
  bool digit() const { return !at_end() && s_[i_] >= '0' && s_[i_] <= '9'; }
  std::expected<std::uint32_t, std::string> hex4();

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t max_depth_;
};

// One member of a record: its name, whether it must be there, and how its value is read (the reader stands
// at the value; `depth` containers are open around it).
struct JsonField {
  std::string_view name;
  std::function<JsonReader::Result(JsonReader&, std::size_t depth)> read;
  bool required = true;
};

// A record as a JSON object: each named member at most once, unknown members skipped with their values,
// every required one present. With `as_array`, the values alone in field order are taken too. `depth`
// containers are open around the value; `record` names it in faults ("struct FileNode").
JsonReader::Result read_json_record(JsonReader& r, std::size_t depth, std::string_view record,
                                    std::span<const JsonField> fields, bool as_array = false);

// An array whose elements `element` reads (each with `depth` + 1 containers open around it); a fault for any
// other kind of value, naming `expected`.
JsonReader::Result read_json_array(JsonReader& r, std::size_t depth,
                                   const std::function<JsonReader::Result(JsonReader&, std::size_t)>& element,
                                   std::string_view expected = "a sequence");

// Readers of one member kind, for JsonField::read.
std::function<JsonReader::Result(JsonReader&, std::size_t)> json_string_into(std::string& out);
std::function<JsonReader::Result(JsonReader&, std::size_t)> json_u64_into(std::uint64_t& out);
std::function<JsonReader::Result(JsonReader&, std::size_t)> json_bool_into(bool& out);

}  // namespace app_lib::lan_storage
