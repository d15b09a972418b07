#pragma once
// A folder that hangs or crawls on demand: tools/fuse_folder mirrors a backing folder at a mount point of its
// own. Where FUSE is missing, mounted() is false and skip_reason() says why. The end of the scope (or of the
// test process, which closes the helper's input) releases every held call and unmounts, whatever happened.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"

namespace testsupport {

#ifdef VORNA_TOOLS_DIR
inline std::filesystem::path fuse_folder_helper() { return VORNA_TOOLS_DIR "/fuse_folder"; }
#endif

class FuseFolder {
 public:
#ifdef VORNA_TOOLS_DIR
  explicit FuseFolder(const std::filesystem::path& backing) : FuseFolder(backing, fuse_folder_helper()) {}
#endif
  FuseFolder(const std::filesystem::path& backing, const std::filesystem::path& helper);
  ~FuseFolder();
  FuseFolder(const FuseFolder&) = delete;
  FuseFolder& operator=(const FuseFolder&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::filesystem::path& path() const { return mount_point_; }
  std::filesystem::path operator/(const std::string& name) const { return mount_point_ / name; }

  // Each is answered by the helper before it returns true.
  bool hang();
  bool crawl(std::chrono::milliseconds per_call);
  bool normal();

  struct Counts {
    unsigned long calls = 0, held = 0, readdirs = 0, reads = 0;
  };
  std::optional<Counts> counts();

  // Releases everything and unmounts now (the destructor does it too).
  void end();

 private:
  bool command(const std::string& line);

  std::filesystem::path mount_point_;
  std::unique_ptr<ChildProcess> helper_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace testsupport

// Skips the test, saying why, when the folder could not be mounted.
#define VORNA_NEED_FUSE(folder) \
  if (!(folder).mounted()) GTEST_SKIP() << (folder).skip_reason()
