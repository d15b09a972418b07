#pragma once
// Who may call which built-in command, as a test decides it: for tests of what runs after admission, or of
// admission's own place in a call.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "shell/context.hpp"

namespace testsupport {

class FakeCallAdmission final : public shell::CallAdmission {
 public:
  using Rule = std::function<bool(const shell::Invoke&)>;
  explicit FakeCallAdmission(Rule rule) : rule_(std::move(rule)) {}
  bool allows_builtin(const shell::Invoke& call) const override { return rule_(call); }

  // Every built-in command, from anyone.
  static std::shared_ptr<const FakeCallAdmission> all() {
    return std::make_shared<FakeCallAdmission>([](const shell::Invoke&) { return true; });
  }
  // Every built-in command from the application's own content, whatever the window.
  static std::shared_ptr<const FakeCallAdmission> local_origin() {
    return std::make_shared<FakeCallAdmission>([](const shell::Invoke& call) { return call.local_origin; });
  }
  // The commands whose names start with one of `prefixes` ("plugin:window|"), from anyone.
  static std::shared_ptr<const FakeCallAdmission> prefixes(std::vector<std::string> prefixes) {
    return std::make_shared<FakeCallAdmission>([prefixes = std::move(prefixes)](const shell::Invoke& call) {
      for (const auto& p : prefixes)
        if (call.name.starts_with(p)) return true;
      return false;
    });
  }
  // Exactly the commands named, and only from the window `label`.
  static std::shared_ptr<const FakeCallAdmission> names_in_window(std::string label, std::set<std::string> names) {
    return std::make_shared<FakeCallAdmission>(
        [label = std::move(label), names = std::move(names)](const shell::Invoke& call) {
          return call.window_label == label && names.contains(call.name);
        });
  }

 private:
  Rule rule_;
};

}  // namespace testsupport
