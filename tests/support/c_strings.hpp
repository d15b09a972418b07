#pragma once
#include <string>
#include <vector>

namespace testsupport {

// The null-terminated pointer list that exec and posix_spawn take; the strings must outlive it.
inline std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace testsupport
