#include "support/proc_status.hpp"

#include <cstdlib>
#include <fstream>

namespace bench {

double status_mib(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::atof(line.c_str() + key.size()) / 1024.0;
  return 0;
}

}  // namespace bench
