#pragma once
// Notifications through the desktop's service, org.freedesktop.Notifications on the session bus (GDBus).
// Calls are sent from the GTK thread and never waited for: their replies, and the service's NotificationClosed and
// ActionInvoked signals, arrive on its main loop. A service that holds the name and never replies costs each call
// its time limit, not the program.
#include <atomic>
#include <memory>
#include <mutex>

#include "shell/facilities/notification_backend.hpp"
#include "shell/gtk/glib_ptr.hpp"

namespace shell::gtk {

class DesktopNotifications final : public facilities::NotificationBackend {
 public:
  DesktopNotifications() = default;
  ~DesktopNotifications() override;
  void service_available(std::function<void(bool)> done) override;
  void show(const facilities::NotificationRequest& request, std::function<void(Result<std::uint32_t>)> done) override;
  void close(std::uint32_t id, std::function<void(Result<>)> done) override;
  void set_events(facilities::NotificationEvents events) override;

  void set_app_name(std::string name) { app_name_ = std::move(name); }

 private:
  Result<GDBusConnection*> bus();
  // The bus to send one more call on, unless too many wait for their replies already.
  Result<GDBusConnection*> caller();
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, void* params,
                        void* self);
  // The service's signals are taken from its name's owner alone (any client may emit them under its
  // interface): the subscription names the owner's unique name and follows the name to each new owner.
  static void on_owner(GDBusConnection*, const char* name, const char* owner, void* self);
  static void on_no_owner(GDBusConnection*, const char* name, void* self);
  void subscribe_to(const char* owner);

  std::mutex mu_;
  GObjectPtr<GDBusConnection> bus_;
  unsigned watch_ = 0;
  unsigned subscription_ = 0;
  std::string app_name_ = "Vorna";
  facilities::NotificationEvents events_;
  // Calls sent and not yet answered; shared with their replies, which may come after we are gone.
  std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace shell::gtk
