// What an update host sends and what a release's signature says: the first byte picks the reader (the release
// manifest, the signed part's fields, or a whole .minisig checked against a key), the rest is its text. An
// offer is always newer than the running version and has an https package; the signed fields hold no blank.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/facilities/updater.hpp"
#include "shell/facilities/updater/release.hpp"

namespace {

using namespace shell::facilities;

const MinisignKey& some_key() {
  static const MinisignKey key = [] {
    MinisignKey k;
    for (std::size_t i = 0; i < k.key_id.size(); ++i) k.key_id[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < k.public_key.size(); ++i) k.public_key[i] = static_cast<std::uint8_t>(3 * i + 1);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto offer = parse_release_manifest(text, "7.8.0", "linux-x86_64");
      if (offer && *offer) {
        const auto newer = compare_versions((*offer)->version, "7.8.0");
        if (!newer || *newer <= 0 || !(*offer)->url.starts_with("https://")) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto release = read_signed_release(text);
      if (release && (release->target.empty() || release->version.find_first_of(" \t") != std::string::npos ||
                      release->target.find_first_of(" \t") != std::string::npos))
        __builtin_trap();
      break;
    }
    default: {
      auto sig = parse_minisign_signature(text);
      // No input is signed by this key: a signed part that checks out would be a forgery.
      if (sig && check_signed_release(*sig, some_key(), "7.9.0", "7.8.0", "linux-x86_64")) __builtin_trap();
      break;
    }
  }
  return 0;
}
