// The folder walks over a generated tree of 100,000 files, against `find -printf '%s %T@ %p\n'` over the same
// tree in the same run. Both do one no-follow status per entry; the ratios are what to watch.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "lan_storage/folder_walk.hpp"
#include "lan_storage/state.hpp"
#include "platform/process_runner.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;

constexpr int kTop = 100;
constexpr int kSub = 10;
constexpr int kFilesPerSub = 100;  // 100 x 10 x 100 = 100,000 files

class GeneratedTree {
 public:
  GeneratedTree() {
    std::string tmpl = (fs::temp_directory_path() / "vorna-walk-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        const fs::path dir = root_ / ("top" + std::to_string(t)) / ("sub" + std::to_string(s));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerSub; ++f) {
          const std::string file = (dir / ("file" + std::to_string(f) + ".dat")).string();
          const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0 || ::ftruncate(fd, (t * 7 + s * 3 + f) % 4096) != 0) throw std::runtime_error("create " + file);
          ::close(fd);
        }
      }
    }
  }
  ~GeneratedTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path() const { return root_.string(); }

 private:
  fs::path root_;
};

// Keeps each benchmark's mean real time per iteration, for the ratios printed at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const GeneratedTree tree;
  const std::string root = tree.path();

  benchmark::RegisterBenchmark("find", [&](benchmark::State& state) {
    platform::PosixProcessRunner runner;
    for (auto _ : state) {
      auto r = runner.run({.program = "find", .args = {root, "-printf", "%s %T@ %p\n"}});
      if (!r || !r->succeeded()) state.SkipWithError("find failed");
    }
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("stats_walk", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto stats = compute_mount_stats(root, kDefaultWalkNodeLimit);
      if (!stats || stats->fileCount != kTop * kSub * kFilesPerSub) state.SkipWithError("wrong count");
      benchmark::DoNotOptimize(stats);
    }
  })->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("tree_walk", [&](benchmark::State& state) {
    for (auto _ : state) {
      auto t = build_folder_tree(root, root, "", 0, kDefaultWalkNodeLimit);
      if (!t) state.SkipWithError(t.error().c_str());
      benchmark::DoNotOptimize(t);
    }
  })->Unit(benchmark::kMillisecond)->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  if (auto f = t.find("find"); f != t.end() && f->second > 0) {
    for (const char* name : {"stats_walk", "tree_walk"})
      if (auto w = t.find(name); w != t.end())
        std::printf("%s / find: %.2f (no goal set: find is the yardstick)\n", name, w->second / f->second);
  }
  benchmark::Shutdown();
  return 0;
}
