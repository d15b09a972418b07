#pragma once
// Listener ids a page is handed out (the event facility's listen, the app facility's register_listener):
// from one counter, never reused in a run, bounded in number so that a page listening in a loop cannot grow
// the table for the rest of the run.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "shell/types.hpp"

namespace shell::facilities {

class ListenerTable {
 public:
  // `what` names the listeners in the error at the bound ("event listeners").
  ListenerTable(std::size_t max, std::string what) : max_(max), what_(std::move(what)) {}

  Result<std::uint64_t> add(const std::string& event, const std::string& window) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= max_) return error("too many " + what_ + ": at most " + std::to_string(max_));
    const auto id = next_id_++;
    entries_.emplace(id, Entry{event, window});
    return id;
  }

  // Takes the id back when it was handed out for `event`; anything else is left as it is.
  void remove(std::uint64_t id, const std::string& event) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end() && it->second.event == event) entries_.erase(it);
  }

 private:
  struct Entry {
    std::string event;
    std::string window;
  };
  const std::size_t max_;
  const std::string what_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> entries_;
};

}  // namespace shell::facilities
