#pragma once
// A process's memory as the kernel reports it, for benchmarks that watch a server's rest and peak.
#include <sys/types.h>

#include <string>

namespace bench {

// The /proc/<pid>/status line `key` (such as "VmHWM:"), in MiB; 0 when the line is not there.
double status_mib(pid_t pid, const std::string& key);

}  // namespace bench
