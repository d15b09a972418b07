#pragma once
#include <string_view>

namespace shell {

// Letters and digits of any script, "-", "/", ":" and "_"; the empty name passes.
bool is_valid_event_name(std::string_view name);

}  // namespace shell
