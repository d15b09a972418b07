// What an idle large share costs while it is shared: a share of 300,000 files (page-cached, no disk reads) is
// mounted with the notifier on its real 2.5 s schedule and left alone; the process's CPU time over that time
// is the figure (goal: under 5 % of one CPU). Then one file is added and the time until its notice is
// printed: an idle share's change is still announced. Beside it, one statistics walk of the share, which a
// rescan every period would cost 40 % of a CPU at these sizes.
//   lan_idle_share_bench [files, 300000] [idle seconds, 60]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/host/mounts.hpp"
#include "lan_storage/schedule.hpp"
#include "runtime/runtime.hpp"
#include "support/file_tree.hpp"
#include "support/pinning.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;
using Clock = std::chrono::steady_clock;

double cpu_seconds_of_this_process() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = std::max(argc > 1 ? std::atoi(argv[1]) : 300'000, 1000);
  const int idle_seconds = std::max(argc > 2 ? std::atoi(argv[2]) : 60, 5);
  try {
    std::printf("load average before: %s\n", bench::load_average().c_str());
    // The temp folder: /dev/shm would be tmpfs, but a folder under /dev is one the locker refuses to share. Once
    // the first walk has read it, every later one is served from the page cache, with no disk reads either.
    const fs::path parent = fs::temp_directory_path();
    std::printf("building a share of %d files under %s\n", files, parent.c_str());
    const fs::path share = bench::make_file_tree("vorna-idle-share-bench", nullptr, files / 1000, parent);
    struct Removed {
      fs::path path;
      ~Removed() {
        std::error_code ec;
        fs::remove_all(path, ec);
      }
    } removed{share};

    const auto walk_begun = Clock::now();
    const auto walked = compute_mount_stats(share.string(), kDefaultWalkNodeLimit);
    const double walk = std::chrono::duration<double>(Clock::now() - walk_begun).count();
    if (!walked) throw std::runtime_error(walked.error());
    const double period = std::chrono::duration<double>(kFolderNotifierPeriod).count();
    std::printf("one statistics walk: %.2f s for %llu files (a rescan every %.1f s would keep %.0f %% of a CPU busy)\n",
                walk, static_cast<unsigned long long>(walked->fileCount), period, 100.0 * walk / period);

    runtime::Runtime rt;
    LanLockerState state(LanLockerOptions{.server = LanServerSettings{.default_port = 0}});
    std::atomic<std::int64_t> noticed_at{0};  // steady-clock nanoseconds of the latest notice
    {
      auto slot = state.eventListener->lock();
      **slot = std::make_shared<const LanEventListener>([&noticed_at](std::string_view event, std::string_view) {
        if (event == "lan-folder-updated") noticed_at = Clock::now().time_since_epoch().count();
      });
    }
    auto mounted = runtime::block_on(rt, lan_mount_folder(state, share.string(), "idle"));
    if (!mounted) throw std::runtime_error(mounted.error());
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the mount's own walk and start-up are not counted

    const double cpu_before = cpu_seconds_of_this_process();
    const auto idle_begun = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double idle = std::chrono::duration<double>(Clock::now() - idle_begun).count();
    const double share_of_cpu = (cpu_seconds_of_this_process() - cpu_before) / idle;
    std::printf("idle for %.0f s: %.2f CPU seconds\n", idle, share_of_cpu * idle);
    if (noticed_at != 0) std::printf("the share was announced while nothing changed\n");

    const auto changed = Clock::now();
    std::ofstream(share / "top0" / "sub0" / "new.dat") << "new";
    while (noticed_at.load() < changed.time_since_epoch().count() && Clock::now() - changed < std::chrono::seconds(120))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (noticed_at.load() < changed.time_since_epoch().count())
      throw std::runtime_error("the change was not announced within 120 s");
    const double announced =
        std::chrono::duration<double>(Clock::time_point(Clock::duration(noticed_at.load())) - changed).count();
    std::printf("a new file was announced after %.1f s\n", announced);
    std::printf("idle share cpu / one cpu: %.3f (goal < 0.05)\n", share_of_cpu);
    std::printf("load average after: %s\n", bench::load_average().c_str());
    rt.shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lan_idle_share_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
