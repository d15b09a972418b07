#pragma once
// What one call of a resource-table facility (menu, tray) works with, so that their per-call classes share
// one way to reach the table, the limits and the caller's arguments.
#include <memory>
#include <string>
#include <string_view>

#include "shell/facilities/args.hpp"
#include "shell/facilities/resources.hpp"

namespace shell::facilities {

struct ObjectCall {
  ObjectCall(std::shared_ptr<ObjectsState> state, std::string_view command, const Invoke& call, const App& app)
      : state_(std::move(state)),
        table_(state_->table),
        limits_(table_.limits()),
        command_(command),
        call_(call),
        app_(app),
        owner_(call.window_label) {}

  // The caller's image under `key`; a null pointer when the argument is absent.
  Result<std::shared_ptr<ImageObject>> optional_image(std::string_view key) {
    auto rid = optional_id(call_, command_, key);
    if (!rid) return std::unexpected(rid.error());
    if (!*rid) return std::shared_ptr<ImageObject>();
    return table_.get<ImageObject>(owner_, **rid, {ResourceKind::Image}, "an image");
  }

  std::shared_ptr<ObjectsState> state_;
  ResourceTable& table_;
  const ResourceLimits& limits_;
  std::string_view command_;
  const Invoke& call_;
  const App& app_;
  const std::string& owner_;
};

}  // namespace shell::facilities
