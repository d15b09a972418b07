#pragma once
// The generated tree of 100,000 files the folder benchmarks walk: top<t>/sub<s>/file<f>.dat (1,000 files in
// each top folder; more top folders make a larger share).
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace bench {

constexpr int kTreeTop = 100;
constexpr int kTreeSub = 10;
constexpr int kTreeFilesPerSub = 100;
constexpr int kTreeFiles = kTreeTop * kTreeSub * kTreeFilesPerSub;

// Makes the tree in a new folder under `parent` whose name starts with `prefix`; the caller removes it. Files
// are empty unless `size_of` gives each its size.
std::filesystem::path make_file_tree(const std::string& prefix, off_t (*size_of)(int top, int sub, int file) = nullptr,
                                     int tops = kTreeTop,
                                     const std::filesystem::path& parent = std::filesystem::temp_directory_path());

}  // namespace bench
