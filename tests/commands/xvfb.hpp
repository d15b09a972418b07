#pragma once
// A private X server for one test: Xvfb on a display number it picks itself (-displayfd), ended with the test.
#include <string>

#include "support/reporting_child.hpp"

namespace commandstest {

class Xvfb {
 public:
  // Empty display() when Xvfb is not installed or does not come up. `screen` is WIDTHxHEIGHTxDEPTH.
  explicit Xvfb(std::string screen = "320x240x24")
      : server_({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", std::move(screen)}) {
    // Xvfb writes the display number and a newline once it accepts connections.
    if (!server_.line().empty()) display_ = ":" + server_.line();
  }

  const std::string& display() const { return display_; }
  // The server stops, as at the end of a session.
  void end() { server_.end(); }

 private:
  testsupport::ReportingChild server_;
  std::string display_;
};

}  // namespace commandstest
