#pragma once
// Text rules the locker shares between its walks, checks and query parsing. Case mapping and white space
// follow Unicode through ICU (full mappings, root locale), never hand-written tables.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::lan_storage {

// Full Unicode lower-case / upper-case mapping ("ß" upper-cases to "SS", "İ" lower-cases to "i̇").
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Without Unicode White_Space at both ends.
std::string_view trim_unicode_white_space(std::string_view text);

// A character of U+0000 to U+001F or U+007F to U+009F in UTF-8 text.
bool has_control_character(std::string_view text);
// The text less every such character.
std::string without_control_characters(std::string_view text);

// Query values: "%" and two hex digits give one byte, "+" gives a space, anything else stays; the bytes are
// then read as UTF-8 with U+FFFD for invalid sequences.
std::string percent_decode(std::string_view raw);

// The pieces of a "/"-separated path, without empty ones and ".".
std::vector<std::string_view> path_components(std::string_view path);

// The last normal component of a "/"-separated path: "a/b/" gives "b", "a/." gives "a"; nothing for "/",
// "", "." or a path that ends in "..".
std::optional<std::string_view> last_path_component(std::string_view path);

// Bytes as text: unchanged when valid UTF-8, else with U+FFFD for each invalid sequence.
std::string text_of(std::string_view bytes);

// File names as trees list them and requests name them: every byte that is not part of valid UTF-8, and every
// byte of a character of U+EF80 to U+EFFF, becomes the character U+EF00 + that byte; the rest is unchanged.
// Each name so gets a text of its own, and name_bytes gives the name back from it.
inline constexpr char32_t kRawByteBase = 0xEF00;
std::string name_text(std::string_view bytes);
std::string name_bytes(std::string_view text);

}  // namespace app_lib::lan_storage
