#pragma once
// Notifications through the desktop's service, org.freedesktop.Notifications on the session bus (GDBus).
// Calls run on the GTK thread; the service's NotificationClosed and ActionInvoked signals arrive there too.
#include <mutex>

#include "shell/facilities/notification_backend.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace shell::gtk {

class DesktopNotifications final : public facilities::NotificationBackend {
 public:
  DesktopNotifications() = default;
  ~DesktopNotifications() override;
  bool service_available() override;
  Result<std::uint32_t> show(const facilities::NotificationRequest& request) override;
  Result<> close(std::uint32_t id) override;
  void set_events(facilities::NotificationEvents events) override;

  void set_app_name(std::string name) { app_name_ = std::move(name); }

 private:
  Result<GDBusConnection*> bus();
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, void* params,
                        void* self);

  std::mutex mu_;
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
  std::string app_name_ = "Vorna";
  facilities::NotificationEvents events_;
};

}  // namespace shell::gtk
