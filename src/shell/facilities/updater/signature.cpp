/*
 * Parses minisign public keys and .minisig files into fixed-size fields and verifies them with
 * OpenSSL's Ed25519. Text is split into lines by lines_of, and each Base64 line is decoded by
 * decode_base64. A key yields an 8-byte key id and a 32-byte public key. A signature yields an
 * algorithm flag, key id, 64-byte signature, trusted comment and 64-byte global signature.
 * verify_minisign_file checks the file's bytes, or their BLAKE2b-512 digest for pre-hashed
 * signatures, then calls verify_minisign_comment for the global signature over signature plus
 * comment. Both verifiers compare key ids before any cryptography.
 */
#include "shell/facilities/updater/signature.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace shell::facilities {

namespace {

// Splits on "\n" and drops one trailing "\r" per line. Empty lines at the end are removed but
// inner ones are kept, so "a\r\nb\n\n" gives ["a", "b"].
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// These deleters let unique_ptr free the OpenSSL objects on every return path.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// sig must point at 64 bytes. Any OpenSSL failure gives false, just as a wrong signature does.
// Ed25519 is one-shot, so init gets no digest and the whole message goes to EVP_DigestVerify.
bool ed25519_verify(const MinisignKey& key, const std::uint8_t* sig, const std::uint8_t* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Any number of trailing "=" are stripped first. Each character carries 6 bits, so 4n+1
  // characters leave a partial byte. Example: 3 characters give 18 bits, so 2 bytes are written
  // and 2 bits are dropped; 2 characters give 1 byte.
  if (text.size() % 4 == 1) return error("not Base64: its length does not fit");
  std::string out;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : text) {
    auto idx = kAlphabet.find(c);
    if (idx == std::string_view::npos) return error("not Base64: it holds other characters");
    // Only the low nbits bits are still unwritten, and nbits stays below 8 after each byte.
    // Unsigned wrap-around of bits only discards bits already written.
    bits = (bits << 6) | static_cast<std::uint32_t>(idx);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is dropped only when there are exactly two lines and the first starts this
  // way. A lone key line is accepted as well.
  if (lines.size() == 2 && lines[0].starts_with("untrusted comment: ")) lines.erase(lines.begin());
  if (lines.size() != 1) return error("the public key is not a minisign public key");
  auto raw = decode_base64(lines[0]);
  // The 42 bytes are "Ed" (2), then the key id (8), then the public key (32).
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return error("the public key is not a minisign Ed25519 public key");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with("trusted comment: "))
    return error("the signature is not a minisign signature (it needs four lines)");
  auto sig = decode_base64(lines[1]);
  // The 74 bytes are a 2-byte algorithm, then an 8-byte key id, then a 64-byte signature.
  if (!sig || sig->size() != 74) return error("the signature line is not a minisign signature");
  MinisignSignature out;
  // "ED" means the signature covers the file's BLAKE2b-512 digest. "Ed" means it covers the file
  // itself.
  if (sig->compare(0, 2, "ED") == 0) out.prehashed = true;
  else if (sig->compare(0, 2, "Ed") != 0) return error("the signature uses an algorithm other than Ed25519");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Only the prefix is removed. The rest is kept exactly as written, since the global signature
  // covers those bytes.
  out.trusted_comment = std::string(lines[2].substr(std::string_view("trusted comment: ").size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return error("the signature's global signature is missing or cut short");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<> verify_minisign_file(const std::filesystem::path& file, const MinisignSignature& sig, const MinisignKey& key) {
  // A key id mismatch fails before the file is opened.
  if (sig.key_id != key.key_id) return error("the package was signed with another key than this build's");
  std::ifstream in(file, std::ios::binary);
  if (!in) return error("cannot read the package " + file.string());
  bool ok = false;
  if (sig.prehashed) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1)
      return error("BLAKE2b-512 is unavailable");
    std::vector<char> buf(1 << 16);
    // Reads 64 KiB blocks until a read comes up short. The last partial block still counts through
    // gcount. Only bad(), not the eof or fail flag that the short read sets, is treated as a read
    // error.
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return error("cannot read the package " + file.string());
    std::uint8_t digest[64];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 64) return error("BLAKE2b-512 failed");
    // The signed message is the 64-byte digest, not the file.
    ok = ed25519_verify(key, sig.signature.data(), digest, 64);
  } else {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) return error("cannot read the package " + file.string());
    // Plain signatures load the whole file into memory, so files over kMaxPlainSignedBytes (64
    // MiB) are refused.
    if (size > kMaxPlainSignedBytes)
      return error("a package this large must carry a pre-hashed signature (minisign's default)");
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    // A file that shrinks between file_size and the read shows up here as a short count.
    if (static_cast<std::uint64_t>(in.gcount()) != size) return error("cannot read the package " + file.string());
    ok = ed25519_verify(key, sig.signature.data(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!ok) return error("the package's signature does not verify: it is not the package that was signed");
  // A file's signature counts only if its trusted comment verifies too, so success covers both
  // checks.
  return verify_minisign_comment(sig, key);
}

Result<> verify_minisign_comment(const MinisignSignature& sig, const MinisignKey& key) {
  if (sig.key_id != key.key_id) return error("the package was signed with another key than this build's");
  // The message is the 64 raw signature bytes followed by the comment text. For example, a 40-byte
  // comment gives a 104-byte message.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), reinterpret_cast<const std::uint8_t*>(signed_comment.data()),
                      signed_comment.size()))
    return error("the signature's trusted comment does not verify");
  return {};
}

}  // namespace shell::facilities
