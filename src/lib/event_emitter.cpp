#include "lib/event_emitter.hpp"

#include "util/utf8.hpp"

namespace app_lib {

void emit_event_callback(const shell::App& app, std::string_view event, std::string_view payload) {
  std::string text = util::is_valid_utf8(payload) ? std::string(payload) : util::from_utf8_lossy(payload);
  (void)app.emit(event, shell::Json(std::move(text)));
}

lan_storage::SharedLanEventListener make_lan_event_listener(const shell::App& app) {
  return std::make_shared<const lan_storage::LanEventListener>(
      [weak = app.downgrade()](std::string_view event, std::string_view payload) {
        if (auto alive = weak.upgrade()) emit_event_callback(*alive, event, payload);
      });
}

}  // namespace app_lib
