#pragma once
// Update files that nothing needs any more: downloads that no run will install (a run installs only what it
// verified itself) and the temporaries of an install that was killed. Each step holds a shared lock (flock)
// on every folder it writes in while it runs, and a copy holds a shared lock on the package it verified until
// it installs or drops it. A sweep takes a folder's exclusive lock and each file's without waiting, so it
// never touches what a step of any copy is doing, nor a package another copy still means to install.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "util/unique_fd.hpp"

namespace shell::facilities {

// Shared locks on the folders of one step; taking them waits only for a sweep in progress.
class StepLock {
 public:
  explicit StepLock(const std::vector<std::filesystem::path>& dirs);

 private:
  std::vector<util::UniqueFd> held_;
};

// A shared lock on a verified package, for as long as the descriptor is kept.
util::UniqueFd hold_package(const std::filesystem::path& file);

// Removes the regular files of `dir` named a prefix and a temporary file's 6 characters (mkstemp's), except
// those in `keep`. Does nothing in a folder a step holds or that we cannot write in; never waits.
void sweep_leftovers(const std::filesystem::path& dir, const std::vector<std::string>& prefixes,
                     const std::set<std::filesystem::path>& keep);

}  // namespace shell::facilities
