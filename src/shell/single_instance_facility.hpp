#pragma once
// The single-instance decision is made before the application exists (single_instance_acquire); this
// facility then carries each hand-over from a later start to the main thread.
#include <functional>
#include <string>
#include <vector>

#include "shell/app.hpp"
#include "shell/single_instance.hpp"

namespace shell {

inline constexpr const char* kSingleInstanceFacility = "single-instance";

// Runs on the main thread with the second start's arguments (its program path first) and working folder.
using SecondInstanceCallback =
    std::function<void(const App& app, const std::vector<std::string>& args, const std::string& cwd)>;

Facility single_instance_facility(SingleInstanceServer server, SecondInstanceCallback on_second_instance);

}  // namespace shell
