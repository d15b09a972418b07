#pragma once
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace shell {

// Handed to the callback with an event that may be vetoed.
class Prevention {
 public:
  explicit Prevention(std::shared_ptr<bool> flag) : flag_(std::move(flag)) {}
  void prevent() const { *flag_ = true; }

 private:
  std::shared_ptr<bool> flag_;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Resized, Moved };

struct ReadyEvent {};
struct ExitRequestedEvent {
  std::optional<int> code;  // none when the exit was not asked for with a code (signal, last window gone)
  Prevention api;           // prevent() keeps the application running
};
struct ExitEvent {};
struct WindowRunEvent {
  std::string label;
  WindowEventKind kind;
  std::optional<Prevention> api;  // set for CloseRequested
};

using RunEvent = std::variant<ReadyEvent, ExitRequestedEvent, ExitEvent, WindowRunEvent>;

}  // namespace shell
