#pragma once
// The embedded front end: a build-time table of Brotli-compressed files with the script hashes of the
// content-security policy, and the provider through which the shell reaches it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/context.hpp"

namespace shell {
class App;
}

namespace app_lib::config {

enum class HashKind { Script, Style };

// A hash source of the policy: "'sha256-" + 44 Base64 characters + "'".
struct CspHash {
  HashKind kind = HashKind::Script;
  std::string_view text;
};

using ScriptHashes = std::span<const CspHash>;

struct AssetFile {
  std::string_view path;               // "/index.html": leading "/", exact case
  std::span<const std::uint8_t> data;  // one Brotli stream
};

struct PageHashes {
  std::string_view path;  // an HTML page of the file map
  ScriptHashes hashes;    // its inline scripts, in page order
};

// References to data the build put in the program's read-only memory; copying the table copies only these.
struct AssetTable {
  std::span<const AssetFile> files;  // in the build's order
  ScriptHashes global_hashes;        // one per script file
  std::span<const PageHashes> pages;
};

// The table built into this program. Empty until the front end is embedded.
AssetTable embedded_asset_table();

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup(const shell::App& app) = 0;
  // The decompressed file, or nothing when the path is missing or its stream does not decode.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;
  // Every (path, stored compressed bytes) pair, in the table's order.
  virtual std::span<const AssetFile> iter() const = 0;
  // The global hashes, then the page's own (none for a path without a list).
  virtual std::vector<CspHash> csp_hashes(std::string_view page_path) const = 0;
};

// Owns a copy of the table description; reads only, so any thread may call it at any time.
class EmbeddedAssets final : public AssetProvider {
 public:
  explicit EmbeddedAssets(AssetTable table) : table_(table) {}
  void setup(const shell::App& app) override;
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
  std::span<const AssetFile> iter() const override { return table_.files; }
  std::vector<CspHash> csp_hashes(std::string_view page_path) const override;

 private:
  AssetTable table_;
};

// What the shell serves from the provider. Answers every request with 404 until the page server (path
// fallbacks, content types and the policy header) arrives with the embedded front end.
class ProviderAssetServer final : public shell::AssetServer {
 public:
  explicit ProviderAssetServer(std::shared_ptr<const AssetProvider> provider) : provider_(std::move(provider)) {}
  shell::ServedAsset serve(std::string_view request_path) const override;
  const AssetProvider& provider() const { return *provider_; }

 private:
  std::shared_ptr<const AssetProvider> provider_;
};

}  // namespace app_lib::config
