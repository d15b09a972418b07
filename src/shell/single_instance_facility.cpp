#include "shell/single_instance_facility.hpp"

#include <memory>

namespace shell {

Facility single_instance_facility(SingleInstanceServer server, SecondInstanceCallback on_second_instance) {
  auto held = std::make_shared<SingleInstanceServer>(std::move(server));
  Facility f;
  f.name = kSingleInstanceFacility;
  // The application owns the facility and with it the server; the server's thread only holds a weak handle.
  f.setup = [held, cb = std::move(on_second_instance)](const App& app, const Json&) -> Result<> {
    WeakApp weak = app.downgrade();
    auto started = held->start([weak, cb](SecondInstanceMessage message) {
      auto live = weak.upgrade();
      if (!live) return;
      live->post([weak, cb, message = std::move(message)] {
        if (auto a = weak.upgrade()) cb(*a, message.args, message.cwd);
      });
    });
    if (!started) return error(started.error());
    return {};
  };
  return f;
}

}  // namespace shell
