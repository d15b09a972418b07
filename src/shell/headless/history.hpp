#pragma once
// How much the headless backend remembers: what tests read back (window operations, delivered events, closed
// notifications) is kept only while recording, and then only the latest.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace shell::headless {

struct HeadlessOptions {
  // Keep each window's operations and delivered events for tests to read (window(), events()). A run of the
  // program turns this off, so that a long run without a display does not grow.
  bool record_history = true;
  // How many of each a window keeps at least; the oldest are dropped in batches beyond that.
  std::size_t history_limit = 10'000;
};

// Adds to a history when recording; past twice the limit the oldest half goes at once.
template <class T>
void keep_in_history(std::vector<T>& history, T item, const HeadlessOptions& options) {
  if (!options.record_history) return;
  history.push_back(std::move(item));
  const std::size_t limit = std::max<std::size_t>(options.history_limit, 1);
  if (history.size() >= 2 * limit) history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(limit));
}

}  // namespace shell::headless
