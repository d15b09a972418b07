#pragma once
// minisign keys and signatures, read by our own parser and checked with OpenSSL: the plain Ed25519 form
// ("Ed", over the file) and the pre-hashed one ("ED", over the file's BLAKE2b-512), each with the global
// signature over the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace shell::facilities {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict Base64 (padding optional, no white space).
Result<std::string> decode_base64(std::string_view text);

// The key line alone ("RW...") or a whole public key file ("untrusted comment: ...", then the key line).
Result<MinisignKey> parse_minisign_key(std::string_view text);
// A .minisig file's text.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Plain signatures read the whole file, so they are taken for files up to this size only.
inline constexpr std::uint64_t kMaxPlainSignedBytes = 64ull << 20;

// Checks the file against the signature and key, the trusted comment too; the error says what did not match.
Result<> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignKey& key);
// The signature is the key's and its trusted comment is the one signed (the global signature); no file needed.
Result<> verify_minisign_comment(const MinisignSignature& sig, const MinisignKey& key);

}  // namespace shell::facilities
