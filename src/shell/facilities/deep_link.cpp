#include "shell/facilities/deep_link.hpp"

namespace shell::facilities {

namespace {

std::string_view trim_quote_chars(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> start_urls(const std::vector<std::string>& args, const Json& settings) {
  std::vector<std::string> schemes;
  if (settings.is_object() && settings.contains("desktop") && settings["desktop"].is_object()) {
    const auto& list = settings["desktop"].value("schemes", Json::array());
    if (list.is_array())
      for (const auto& s : list)
        if (s.is_string() && !s.get<std::string>().empty()) schemes.push_back(s.get<std::string>());
  }
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = trim_quote_chars(args[i]);
    const auto colon = arg.find(':');
    if (colon == std::string_view::npos || colon + 1 == arg.size()) continue;
    for (const auto& scheme : schemes)
      if (same_ascii_case_insensitive(arg.substr(0, colon), scheme)) {
        urls.emplace_back(arg);
        break;
      }
  }
  return urls;
}

Facility deep_link_facility() {
  Facility f;
  f.name = std::string(kDeepLinkFacility);
  f.handle = [](std::string_view command, const Invoke&, const Resolver& r, const App& app) {
    if (command != "get_current") return false;
    auto urls = start_urls(app.args(), app.facility_settings(kDeepLinkFacility));
    r.resolve(urls.empty() ? Json(nullptr) : Json(urls));
    return true;
  };
  return f;
}

}  // namespace shell::facilities
