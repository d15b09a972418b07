#pragma once
#include <string>
#include <vector>

#include "shell/app.hpp"

namespace app_lib {

// Closing "main" or "quick-dump" only hides it; an exit request switches the site blocker's system proxy off.
// The final exit ends and reaps the children that the process runners still wait for.
void on_run_event(const shell::App& app, const shell::RunEvent& event);

// A later start's command line, handed over by the single-instance facility (program path first).
void on_second_instance(const shell::App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace app_lib
