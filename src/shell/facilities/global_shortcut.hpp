#pragma once
// The "global-shortcut" facility: key combinations the page registers for the whole session. Nothing is
// registered at start; a registered one raises "global-shortcut" ({shortcut, state: "Pressed"|"Released"}) when
// typed anywhere; the program's exit releases every grab.
#include <string_view>

#include "shell/app.hpp"
#include "shell/facilities/global_shortcut_backend.hpp"

namespace shell::facilities {

inline constexpr std::string_view kGlobalShortcutFacility = "global-shortcut";

// "CommandOrControl+Shift+Space", "Alt+F1": modifiers, then one key, joined by "+", any case. The error names
// the text and what in it could not be mapped.
Result<KeyChord> parse_accelerator(std::string_view text);

Facility global_shortcut_facility();

}  // namespace shell::facilities
