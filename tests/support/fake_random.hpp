#pragma once
// Random sources for tests: predictable values, or a generator that always fails.
#include <cstdint>
#include <string>

#include "util/random.hpp"

namespace testsupport {

// Hands out 1, 2, 3... (little-endian in the first 8 bytes of each fill).
class CountingRandom final : public util::Random {
 public:
  std::expected<void, std::string> fill(std::span<std::byte> out) override {
    std::uint64_t v = ++next;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i < 8 ? (v >> (8 * i)) & 0xff : 0);
    return {};
  }
  std::uint64_t next = 0;
};

class FailingRandom final : public util::Random {
 public:
  std::expected<void, std::string> fill(std::span<std::byte>) override {
    return std::unexpected(std::string("no entropy"));
  }
};

}  // namespace testsupport
