#pragma once
// The locker holds no application handle: it raises front-end events through this one callback, which the
// application installs at start-up.
#include <functional>
#include <memory>
#include <string_view>

namespace app_lib::lan_storage {

// (event name, payload text). The payload is JSON text or empty. Thread-safe; never reports anything back.
using LanEventListener = std::function<void(std::string_view event, std::string_view payload)>;
using SharedLanEventListener = std::shared_ptr<const LanEventListener>;

}  // namespace app_lib::lan_storage
