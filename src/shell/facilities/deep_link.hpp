#pragma once
// The "deep-link" facility: "get_current" answers the URLs of the configured schemes ("desktop": {"schemes":
// [...]} in its settings) that this run was started with, in argument order, or null when there are none.
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.hpp"

namespace shell::facilities {

inline constexpr std::string_view kDeepLinkFacility = "deep-link";

// The arguments after the program path that are URLs of one of `schemes` (compared without case), with quote
// characters at both ends removed, as a launcher may leave them.
std::vector<std::string> start_urls(const std::vector<std::string>& args, const Json& settings);

Facility deep_link_facility();

}  // namespace shell::facilities
