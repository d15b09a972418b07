#pragma once
// How many CPUs the process may use: the CPUs of its affinity mask, capped by its cgroup's CPU quota. This,
// not std::thread::hardware_concurrency() (every CPU of the machine), sizes the runtime's worker pool.
#include <cstddef>
#include <filesystem>
#include <optional>

namespace runtime {

// CPUs in the calling thread's affinity mask (sched_getaffinity); hardware_concurrency() when it cannot be
// read; at least 1.
std::size_t affinity_cpus();

// The CPU quota of the process's cgroup in CPUs (quota / period), the smallest along the way from its own
// cgroup up to the hierarchy's root: cgroup v2 cpu.max, else v1 cpu.cfs_quota_us and cpu.cfs_period_us.
// nullopt when there is none ("max", -1) or it cannot be read. `root` is prepended to every path read
// (/proc/self/cgroup, /proc/self/mountinfo and the cgroup files): "/" for the real system, a fixture's
// folder in tests.
std::optional<double> cgroup_cpu_quota(const std::filesystem::path& root = "/");

// min(affinity, quota rounded up), at least 1.
std::size_t usable_cpus(std::size_t affinity, std::optional<double> quota);

// usable_cpus(affinity_cpus(), cgroup_cpu_quota()): the default number of worker threads.
std::size_t usable_cpus();

}  // namespace runtime
