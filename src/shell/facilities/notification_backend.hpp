#pragma once
// What the notification facility needs of a desktop: its notification service. The GTK backend speaks
// org.freedesktop.Notifications over the session bus; the headless one keeps what was shown as recorded state.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "shell/types.hpp"

namespace shell::facilities {

struct NotificationRequest {
  std::string title;
  std::string body;
  std::string icon;  // an icon name or a file path; empty: none
  // (action id, label) pairs offered with the notification, in order.
  std::vector<std::pair<std::string, std::string>> actions;
};

// How a notification the service showed ended, as the service reports it.
enum class CloseReason : std::uint32_t { Expired = 1, Dismissed = 2, Closed = 3, Undefined = 4 };

struct NotificationEvents {
  std::function<void(std::uint32_t id, const std::string& action)> action_invoked;
  std::function<void(std::uint32_t id, std::uint32_t reason)> closed;
};

// Calls come from the main thread and answer `done` exactly once there: the headless service before the call
// returns, a desktop's once its service replied or the call's time ran out. Nothing waits on the service.
class NotificationBackend {
 public:
  virtual ~NotificationBackend() = default;
  // Whether a notification service answers now.
  virtual void service_available(std::function<void(bool)> done) = 0;
  // The id the service gave the notification.
  virtual void show(const NotificationRequest& request, std::function<void(Result<std::uint32_t>)> done) = 0;
  virtual void close(std::uint32_t id, std::function<void(Result<>)> done) = 0;
  // Where the service's signals go; set once by the facility. The callbacks may run on any thread.
  virtual void set_events(NotificationEvents events) = 0;
};

}  // namespace shell::facilities
