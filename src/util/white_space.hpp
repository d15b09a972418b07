#pragma once
// Splitting texts from outside (request lines, reply status lines) at Unicode White_Space, as ICU defines it.
#include <cstddef>
#include <string_view>
#include <vector>

namespace util {

// The pieces between runs of White_Space, at most `max_pieces` of them (the rest is not looked at). Invalid
// UTF-8 counts as part of a piece.
std::vector<std::string_view> split_unicode_white_space(std::string_view text, std::size_t max_pieces = SIZE_MAX);

}  // namespace util
