#pragma once
// Outside text on a line of our standard output (a second start's arguments and working folder, a handed-over
// link in an event line). A terminal acts on C0 and C1 controls (U+009B is CSI, U+009D OSC), and a line
// break would start a line that reads as one of ours, so none of them goes out raw.
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace util {

// The text as the argument list shows it, without the quotes: \" \\ \t \r \n \0, and every other C0 control,
// DEL and C1 control as \u{XX}. Invalid UTF-8 becomes U+FFFD first.
std::string escape_debug(std::string_view text);

// JSON text with DEL and C1 controls written as \u escapes (the dump writes them raw; C0 it escapes itself):
// the same value, safe on a console line.
std::string json_for_console(std::string json);

template <class Json>
std::string dump_json_for_console(const Json& value) {
  return json_for_console(dump_json(value));
}

}  // namespace util
