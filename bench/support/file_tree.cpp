/*
 * Builds the benchmarks' file tree in a fresh mkdtemp folder, then one folder per top and sub
 * index holding kTreeFilesPerSub files, each left empty or sized by ftruncate to what size_of
 * returns.
 */
#include "support/file_tree.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

namespace fs = std::filesystem;

fs::path make_file_tree(const std::string& prefix, off_t (*size_of)(int top, int sub, int file), int tops,
                        const fs::path& parent) {
  std::string tmpl = (parent / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the XXXXXX in tmpl in place, so root below names the folder actually made.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path root = tmpl;
  // With tops = 2, this makes 2 × 10 × 100 = 2,000 files.
  for (int t = 0; t < tops; ++t)
    for (int s = 0; s < kTreeSub; ++s) {
      const fs::path dir = root / ("top" + std::to_string(t)) / ("sub" + std::to_string(s));
      fs::create_directories(dir);
      for (int f = 0; f < kTreeFilesPerSub; ++f) {
        const std::string file = (dir / ("file" + std::to_string(f) + ".dat")).string();
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || (size_of && ::ftruncate(fd, size_of(t, s, f)) != 0)) throw std::runtime_error("create " + file);
        ::close(fd);
      }
    }
  return root;
}

}  // namespace bench
