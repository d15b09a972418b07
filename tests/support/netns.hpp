#pragma once
// Two network namespaces of the test's own, joined by a veth pair, for tests of two hosts on one machine. They
// are deleted, with their veth ends, when the object goes, also when the test fails. Needs root (CI is); a
// refused `ip netns add`, or a namespace that cannot be entered, is for the test to skip on, with error() as the
// reason.
#include <string>
#include <vector>

namespace testsupport {

struct CommandResult {
  int exit_code = -1;  // -1: it could not run or did not end within 20 s
  std::string err;
};

// Runs argv (looked up in PATH) to its end, standard output discarded.
CommandResult run_command(const std::vector<std::string>& argv);

class NamespacePair {
 public:
  // Side 0 gets `address0`, side 1 `address1` (CIDR, say "10.213.0.1/24"), each side its loopback up and, with
  // `default_routes`, a default route through its veth end (the limited broadcast then has a way out). `tag`
  // keeps the names apart from other tests' (the process id is added).
  NamespacePair(const std::string& tag, const std::string& address0, const std::string& address1, bool default_routes);
  ~NamespacePair();
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Either namespace could not be made or entered; error() says why.
  bool refused() const { return made_ < 2 || !enterable_; }
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::string& name(int side) const { return names_[side]; }
  // argv run inside the namespace of that side.
  std::vector<std::string> in(int side, std::vector<std::string> argv) const;

 private:
  std::string names_[2];
  int made_ = 0;
  bool enterable_ = true;
  bool ready_ = false;
  std::string error_;
};

}  // namespace testsupport
