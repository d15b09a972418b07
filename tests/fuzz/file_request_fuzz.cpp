// What a paired device asks of /api/file: the Range value for a file of a given size, the download name, and
// the path resolved inside a small share of real folders (with a link that leads out of it).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lan_storage/server/file_route.hpp"

using namespace app_lib::lan_storage;

namespace {

std::string make_share() {
  char base[] = "/tmp/vorna-fuzz-share-XXXXXX";
  if (!::mkdtemp(base)) std::abort();
  const std::filesystem::path root = std::string(base) + "/share";
  std::filesystem::create_directories(root / "docs" / "deep");
  std::filesystem::create_directories(root / ".hidden");
  std::filesystem::create_directories(std::string(base) + "/outside");
  std::ofstream(root / "a.txt") << "a";
  std::ofstream(root / "docs" / "b.pdf") << "b";
  std::ofstream(std::string(base) + "/outside/secret") << "s";
  std::filesystem::create_symlink(std::string(base) + "/outside", root / "out");
  std::filesystem::create_symlink(root / "docs", root / "in");
  static const std::string made = base;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(made, ignored);
  });
  return root.string();
}

const std::string& share() {
  static const std::string root = make_share();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t file_size;
  std::memcpy(&file_size, data, 8);
  std::string_view rest(reinterpret_cast<const char*>(data + 8), size - 8);
  const std::size_t nl = rest.find('\n');
  const std::string_view range_value = rest.substr(0, nl);
  const std::string_view requested = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  if (auto range = parse_range_header(range_value, file_size)) {
    if (range->start > range->end || range->end >= file_size) __builtin_trap();
  }
  (void)mime_type_for(requested);
  for (unsigned char c : clean_download_name(requested)) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') __builtin_trap();  // could end the header or the quote
  }
  if (auto resolved = resolve_in_share(share(), requested)) {
    // Whatever was asked, an accepted path lies inside the share.
    if (resolved->path != resolved->root && !resolved->path.starts_with(resolved->root + "/")) __builtin_trap();
  }
  return 0;
}
