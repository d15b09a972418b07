#include "shell/headless/services.hpp"

#include <algorithm>

namespace shell::headless {

bool NotificationRecords::close(std::uint32_t id) {
  auto node = open.extract(id);
  if (node.empty()) return false;
  node.mapped().open = false;
  keep_in_history(closed, std::move(node.mapped()), options);
  return true;
}

void HeadlessNotifications::service_available(std::function<void(bool)> done) {
  bool available = false;
  {
    std::lock_guard lock(mu_);
    available = records_.available;
  }
  done(available);
}

void HeadlessNotifications::show(const facilities::NotificationRequest& request,
                                 std::function<void(Result<std::uint32_t>)> done) {
  Result<std::uint32_t> id = error("no notification service answers");
  {
    std::lock_guard lock(mu_);
    if (records_.available) {
      id = records_.next_id++;
      records_.open.emplace(*id, RecordedNotification{*id, request, true});
      // Forgotten, not signalled: the page's record of ours no longer holds ids this old.
      if (records_.open.size() > kMaxOpenNotifications) records_.close(records_.open.begin()->first);
    }
  }
  done(std::move(id));
}

void HeadlessNotifications::close(std::uint32_t id, std::function<void(Result<>)> done) {
  facilities::NotificationEvents events;
  bool was_open = false;
  {
    std::lock_guard lock(mu_);
    if (!records_.available) return done(error("no notification service answers"));
    was_open = records_.close(id);
    if (was_open) events = records_.events;
  }
  if (was_open && events.closed) events.closed(id, static_cast<std::uint32_t>(facilities::CloseReason::Closed));
  done({});
}

void HeadlessNotifications::set_events(facilities::NotificationEvents events) {
  std::lock_guard lock(mu_);
  records_.events = std::move(events);
}

std::vector<RecordedNotification> HeadlessNotifications::shown() const {
  std::lock_guard lock(mu_);
  std::vector<RecordedNotification> all(records_.closed);
  for (const auto& [id, n] : records_.open) all.push_back(n);
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return all;
}

void HeadlessNotifications::with_state(const std::function<void(NotificationRecords&)>& f) {
  std::lock_guard lock(mu_);
  f(records_);
}

Result<> HeadlessShortcuts::grab(const facilities::KeyChord& chord) {
  std::lock_guard lock(mu_);
  auto& elsewhere = grabs_.held_elsewhere;
  if (std::find(elsewhere.begin(), elsewhere.end(), chord) != elsewhere.end())
    return error("another program already holds this key combination");
  if (std::find(grabs_.grabbed.begin(), grabs_.grabbed.end(), chord) == grabs_.grabbed.end())
    grabs_.grabbed.push_back(chord);
  return {};
}

Result<> HeadlessShortcuts::release(const facilities::KeyChord& chord) {
  std::lock_guard lock(mu_);
  std::erase(grabs_.grabbed, chord);
  return {};
}

void HeadlessShortcuts::set_handler(std::function<void(const facilities::KeyChord&, bool)> handler) {
  std::lock_guard lock(mu_);
  grabs_.handler = std::move(handler);
}

std::vector<facilities::KeyChord> HeadlessShortcuts::grabbed() const {
  std::lock_guard lock(mu_);
  return grabs_.grabbed;
}

void HeadlessShortcuts::with_state(const std::function<void(ShortcutGrabs&)>& f) {
  std::lock_guard lock(mu_);
  f(grabs_);
}

}  // namespace shell::headless
