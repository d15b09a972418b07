#include "support/pinning.hpp"

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

std::vector<int> from_variable(const char* name) {
  std::vector<int> cpus;
  const char* text = std::getenv(name);
  if (text == nullptr) return cpus;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) cpus.push_back(std::stoi(item));
  return cpus;
}

}  // namespace

CpuSplit split_cpus() {
  CpuSplit split{from_variable("VORNA_BENCH_SERVER_CPUS"), from_variable("VORNA_BENCH_CLIENT_CPUS")};
  const std::vector<int> allowed = allowed_cpus();
  if (split.servers.empty() || split.clients.empty()) {
    if (allowed.size() < 4) throw std::runtime_error("needs four CPUs: two for the servers, two for the clients");
    split.servers = {allowed[0], allowed[1]};
    // Up to four for the clients: with two, wrk can be the limit of a small reply's rate rather than the server.
    const auto clients_end = static_cast<std::ptrdiff_t>(std::min<std::size_t>(allowed.size(), 6));
    split.clients.assign(allowed.begin() + 2, allowed.begin() + clients_end);
  }
  return split;
}

std::string cpu_text(const std::vector<int>& cpus) {
  std::string text;
  for (int cpu : cpus) text += (text.empty() ? "" : ",") + std::to_string(cpu);
  return text;
}

void pin_this_thread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("cannot pin to CPUs " + cpu_text(cpus));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace bench
