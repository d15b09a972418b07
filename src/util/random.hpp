#pragma once
// Randomness for secrets (PINs, tokens, nonces). A failing system generator is an error for the caller to
// report; there is deliberately no fallback to a predictable source.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace util {

class Random {
 public:
  virtual ~Random() = default;
  virtual std::expected<void, std::string> fill(std::span<std::byte> out) = 0;

  std::expected<std::uint64_t, std::string> next_u64();
  // Uniform in [0, bound) without modulo bias; bound must be > 0.
  std::expected<std::uint64_t, std::string> below(std::uint64_t bound);
};

// getrandom(2), retried on EINTR and short reads.
class SystemRandom final : public Random {
 public:
  std::expected<void, std::string> fill(std::span<std::byte> out) override;
};

Random& system_random();

}  // namespace util
