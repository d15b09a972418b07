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

#include "lan_storage/host/folder_walk.hpp"
#include "lan_storage/state.hpp"
#include "platform/process_runner.hpp"
#include "support/file_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace app_lib::lan_storage;

// The file size comes from the lambda and stays below 4096 bytes. For example, t=1, s=2, f=3 gives
// (7+6+3)%4096 = 16 bytes. The destructor passes an error_code, so a failed removal does not
// throw.
class GeneratedTree {
 public:
  GeneratedTree()
      : root_(bench::make_file_tree("vorna-walk-bench",
                                    [](int t, int s, int f) -> off_t { return (t * 7 + s * 3 + f) % 4096; })) {}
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
  // Only iteration rows without an error are kept, so aggregate rows never overwrite them and a
  // skipped benchmark leaves no entry. Times are in each benchmark's unit, milliseconds for all
  // three here, so the printed ratios have no unit.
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
  // The tree is built once and outlives RunSpecifiedBenchmarks, so the lambdas below can capture
  // `root` by reference.
  const GeneratedTree tree;
  const std::string root = tree.path();

  benchmark::RegisterBenchmark("find",
                               [&](benchmark::State& state) {
                                 platform::PosixProcessRunner runner;
                                 for (auto _ : state) {
                                   auto r = runner.run({.program = "find", .args = {root, "-printf", "%s %T@ %p\n"}});
                                   // A failed start or a nonzero exit marks the run as errored, so
                                   // the reporter drops it and no ratios are printed.
                                   if (!r || !r->succeeded()) state.SkipWithError("find failed");
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("stats_walk",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   auto stats = compute_mount_stats(root, kDefaultWalkNodeLimit);
                                   // Comparing against kTreeFiles means a walk that stops early,
                                   // for example at the node limit, is reported as an error
                                   // instead of a fast time.
                                   if (!stats || stats->fileCount != bench::kTreeFiles)
                                     state.SkipWithError("wrong count");
                                   benchmark::DoNotOptimize(stats);
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("tree_walk",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   auto t = build_folder_tree(root, root, "", 0, kDefaultWalkNodeLimit);
                                   if (!t) state.SkipWithError(t.error().c_str());
                                   benchmark::DoNotOptimize(t);
                                 }
                               })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.times();
  // Ratios are printed only when find has a positive time, and a walk with no entry is left out.
  // For example, a 120 ms walk against an 80 ms find prints 1.50.
  if (auto f = t.find("find"); f != t.end() && f->second > 0) {
    for (const char* name : {"stats_walk", "tree_walk"})
      if (auto w = t.find(name); w != t.end())
        std::printf("%s / find: %.2f (no goal set: find is the yardstick)\n", name, w->second / f->second);
  }
  benchmark::Shutdown();
  return 0;
}
