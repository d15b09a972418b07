#pragma once
#include <string_view>

#include "lan_storage/event_listener.hpp"
#include "shell/app.hpp"

namespace app_lib {

// Emits to the whole application with the payload as a JSON string value (the front end parses it itself).
// A name outside the event-name rule, or a failed emission, is dropped without a word.
void emit_event_callback(const shell::App& app, std::string_view event, std::string_view payload);

// The listener the setup hook stores in the locker's state. The state belongs to the application, so the
// listener holds the application weakly: a strong handle would keep both alive in a cycle.
lan_storage::SharedLanEventListener make_lan_event_listener(const shell::App& app);

}  // namespace app_lib
