#pragma once
// The embedded front end: a build-time table of Brotli-compressed files with the script hashes of the
// content-security policy, the provider through which the shell reaches it, and the page server that answers
// one request path from it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/csp.hpp"
#include "shell/context.hpp"
#include "util/random.hpp"

namespace shell {
class App;
}

namespace app_lib::config {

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
// `files` and `pages` are sorted by path (byte order), as the generator writes them: lookups search them.
struct AssetTable {
  std::span<const AssetFile> files;
  ScriptHashes global_hashes;  // one per script file, in path order
  std::span<const PageHashes> pages;
};

// The table built from dist/ into this program.
AssetTable embedded_asset_table();

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup(const shell::App& app) = 0;
  // The decompressed file (empty for an empty file), or nothing when the path is missing or its stream does
  // not decode whole: ends early or has bytes after its end.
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

// The table keys a request path is looked up under, in order: the path, the path + ".html", the path +
// "/index.html", then "/index.html". The path loses one trailing "/" and has its percent-escapes decoded
// (invalid UTF-8 replaced); "/" and "\" both separate components, and empty and "." components vanish.
std::vector<std::string> lookup_candidates(std::string_view request_path);

struct ResolvedAsset {
  std::string key;  // the candidate that was found
  std::vector<std::uint8_t> bytes;
};

// The first candidate the provider gives bytes for, or nothing.
std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view request_path);

// Whether a key is an HTML page, served with a policy (".html" in any letter case).
bool is_html_page(std::string_view key);

// From the key's extension; a key without a known one is judged by its bytes (never as HTML).
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes);

// Serves one request path from the table: 200 with the served key, its content type and body, and for a page
// its policy header (fresh nonces from `random`, the page's hashes); 404 when nothing is found; 500 when a
// page's nonces cannot be drawn. No socket is involved: a backend calls this for its own URI scheme.
shell::ServedAsset serve_asset(const AssetProvider& provider, std::string_view request_path, std::string_view policy,
                               util::Random& random);

// What the shell serves from the provider, under `policy`.
class ProviderAssetServer final : public shell::AssetServer {
 public:
  explicit ProviderAssetServer(std::shared_ptr<const AssetProvider> provider,
                               std::string policy = std::string(content_security_policy()),
                               util::Random& random = util::system_random())
      : provider_(std::move(provider)), policy_(std::move(policy)), random_(&random) {}
  shell::ServedAsset serve(std::string_view request_path) const override;
  const AssetProvider& provider() const { return *provider_; }

 private:
  std::shared_ptr<const AssetProvider> provider_;
  std::string policy_;
  util::Random* random_;
};

}  // namespace app_lib::config
