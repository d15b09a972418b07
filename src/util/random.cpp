#include "util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace util {

std::expected<std::uint64_t, std::string> Random::next_u64() {
  std::uint64_t v = 0;
  auto r = fill(std::as_writable_bytes(std::span(&v, 1)));
  if (!r) return std::unexpected(r.error());
  return v;
}

std::expected<std::uint64_t, std::string> Random::below(std::uint64_t bound) {
  if (bound == 0) return std::unexpected(std::string("random bound must be positive"));
  // Reject the tail that would make low values more likely.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    auto v = next_u64();
    if (!v) return v;
    if (*v < limit) return *v % bound;
  }
}

std::expected<void, std::string> SystemRandom::fill(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("system random generator failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Random& system_random() {
  static SystemRandom random;
  return random;
}

}  // namespace util
