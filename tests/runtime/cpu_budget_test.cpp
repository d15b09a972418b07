#include "runtime/cpu_budget.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;

// A fake /proc/self and cgroup tree in a temp folder, removed with the object.
class FakeRoot {
 public:
  FakeRoot() {
    std::string pattern = (fs::temp_directory_path() / "vorna-cgroup-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~FakeRoot() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  void write(const std::string& path, const std::string& text) const {
    const fs::path full = root_ / fs::path(path).relative_path();
    fs::create_directories(full.parent_path());
    std::ofstream(full) << text;
  }
  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

constexpr const char* kV2Mounts =
    "25 1 0:22 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";

struct Case {
  const char* name;
  const char* cgroup;                        // /proc/self/cgroup
  const char* mountinfo;                     // /proc/self/mountinfo
  std::map<std::string, std::string> files;  // cgroup files
  std::optional<double> quota;
};

TEST(CpuBudget, CgroupQuotaFromFakeTrees) {
  const Case cases[] = {
      {"v2 leaf limit",
       "0::/user.slice/app.scope\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
       1.5},
      {"v2 parent limit is smaller",
       "0::/user.slice/app.scope\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n"}},
       2.0},
      {"v2 no limit anywhere",
       "0::/user.slice/app.scope\n",
       kV2Mounts,
       {{"/sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n"}, {"/sys/fs/cgroup/cpu.max", "max\n"}},
       std::nullopt},
      {"v2 in a namespace sees its own root", "0::/\n", kV2Mounts, {{"/sys/fs/cgroup/cpu.max", "50000 100000\n"}}, 0.5},
      {"v2 garbage is no limit", "0::/a\n", kV2Mounts, {{"/sys/fs/cgroup/a/cpu.max", "lots 100000\n"}}, std::nullopt},
      {"v1 cpu controller under a mounted sub-tree",
       "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n",
       "25 1 0:22 / / rw - ext4 /dev/sda1 rw\n"
       "33 25 0:28 /docker/abc /sys/fs/cgroup/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
       "34 25 0:29 /docker/abc /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       2.5},
      {"v1 unlimited",
       "4:cpu,cpuacct:/\n",
       "33 25 0:28 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 mount point with an escaped blank",
       "4:cpu:/g\n",
       "33 25 0:28 / /cg\\040root rw - cgroup cgroup rw,cpu\n",
       {{"/cg root/g/cpu.cfs_quota_us", "100000\n"}, {"/cg root/g/cpu.cfs_period_us", "100000\n"}},
       1.0},
      {"no cgroup mount", "0::/a\n", "25 1 0:22 / / rw - ext4 /dev/sda1 rw\n", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoot root;
    root.write("/proc/self/cgroup", c.cgroup);
    root.write("/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) root.write(path, text);
    const auto quota = runtime::cgroup_cpu_quota(root.path());
    ASSERT_EQ(quota.has_value(), c.quota.has_value());
    if (quota) {
      EXPECT_DOUBLE_EQ(*quota, *c.quota);
    }
  }
}

TEST(CpuBudget, MissingProcFilesMeanNoQuota) {
  FakeRoot root;
  EXPECT_EQ(runtime::cgroup_cpu_quota(root.path()), std::nullopt);
}

TEST(CpuBudget, UsableCpusIsTheAffinityCappedByTheQuotaRoundedUpAndAtLeastOne) {
  struct Row {
    std::size_t affinity;
    std::optional<double> quota;
    std::size_t expected;
  };
  const Row rows[] = {{8, std::nullopt, 8}, {8, 1.5, 2},          {8, 2.0, 2}, {2, 4.0, 2},
                      {4, 0.1, 1},          {0, std::nullopt, 1}, {1, 0.0, 1}};
  for (const Row& row : rows) {
    EXPECT_EQ(runtime::usable_cpus(row.affinity, row.quota), row.expected)
        << row.affinity << " CPUs, quota " << row.quota.value_or(-1);
  }
}

// The affinity mask, not the machine: a thread allowed one CPU builds a runtime of one worker.
TEST(CpuBudget, ARuntimeBuiltOnAThreadPinnedToOneCpuHasOneWorker) {
  std::size_t affinity = 0, workers = 0;
  std::thread pinned([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    affinity = runtime::affinity_cpus();
    runtime::Runtime rt;
    workers = rt.worker_threads();
  });
  pinned.join();
  EXPECT_EQ(affinity, 1u);
  EXPECT_EQ(workers, 1u);
}

}  // namespace
