#pragma once
// Where a benchmark's servers and clients run: two sets of CPUs, so that a server never shares a CPU with the
// load that drives it. VORNA_BENCH_SERVER_CPUS and VORNA_BENCH_CLIENT_CPUS ("2,3") name them; by default the
// first two CPUs this process may use serve and the next two to four drive.
#include <string>
#include <vector>

namespace bench {

struct CpuSplit {
  std::vector<int> servers;
  std::vector<int> clients;
};

// Throws when there are not four CPUs to split and the variables do not name the sets.
CpuSplit split_cpus();
// "2,3"
std::string cpu_text(const std::vector<int>& cpus);
// Pins the calling thread; threads it starts afterwards (and processes it spawns) inherit the set.
void pin_this_thread(const std::vector<int>& cpus);
// The three load averages of /proc/loadavg.
std::string load_average();

}  // namespace bench
