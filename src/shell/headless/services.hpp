#pragma once
// The desktop services of a headless run, as recorded state: the notification service and the key grabs.
// They answer as a real service does; what the service's user or another client does to them, tests play
// through their hooks, on the state each keeps under its lock (with_state).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/facilities/global_shortcut_backend.hpp"
#include "shell/facilities/notification_backend.hpp"
#include "shell/headless/history.hpp"

namespace shell::headless {

// A notification the page showed, as the headless notification service keeps it.
struct RecordedNotification {
  std::uint32_t id = 0;
  facilities::NotificationRequest request;
  bool open = true;
};

// Notifications as recorded state: ids from 1, as a real service hands them out. Kept as the window histories
// are: the open ones (the latest kMaxOpenNotifications; the page's own record forgets older ids as well), and
// while recording the closed ones too, at least the latest history_limit of them. A run without recording
// keeps only what is open.
inline constexpr std::size_t kMaxOpenNotifications = 256;

struct NotificationRecords {
  HeadlessOptions options;
  bool available = true;
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, RecordedNotification> open;
  std::vector<RecordedNotification> closed;  // while recording
  facilities::NotificationEvents events;

  // Takes it out of the open ones into the history; false when it is not open.
  bool close(std::uint32_t id);
};

class HeadlessNotifications final : public facilities::NotificationBackend {
 public:
  explicit HeadlessNotifications(const HeadlessOptions& options) { records_.options = options; }
  void service_available(std::function<void(bool)> done) override;
  void show(const facilities::NotificationRequest& request, std::function<void(Result<std::uint32_t>)> done) override;
  void close(std::uint32_t id, std::function<void(Result<>)> done) override;
  void set_events(facilities::NotificationEvents events) override;

  // By id, oldest first.
  std::vector<RecordedNotification> shown() const;
  // Runs `f` on the records under their lock; `f` must not call back into the service.
  void with_state(const std::function<void(NotificationRecords&)>& f);

 private:
  mutable std::mutex mu_;
  NotificationRecords records_;
};

// Key grabs as recorded state; a chord another client holds cannot be grabbed.
struct ShortcutGrabs {
  std::vector<facilities::KeyChord> grabbed, held_elsewhere;
  std::function<void(const facilities::KeyChord&, bool)> handler;
};

class HeadlessShortcuts final : public facilities::GlobalShortcutBackend {
 public:
  Result<> grab(const facilities::KeyChord& chord) override;
  Result<> release(const facilities::KeyChord& chord) override;
  void set_handler(std::function<void(const facilities::KeyChord&, bool)> handler) override;

  std::vector<facilities::KeyChord> grabbed() const;
  // Runs `f` on the grabs under their lock; `f` must not call back into the service.
  void with_state(const std::function<void(ShortcutGrabs&)>& f);

 private:
  mutable std::mutex mu_;
  ShortcutGrabs grabs_;
};

}  // namespace shell::headless
