#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "util/utf8.hpp"

namespace app_lib::config {

namespace {

template <class Entry>
const Entry* find_by_path(std::span<const Entry> entries, std::string_view path) {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const Entry& e, std::string_view p) { return e.path < p; });
  return it != entries.end() && it->path == path ? &*it : nullptr;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is not two hex digits stays as written.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "/" followed by the components of the path; "/" and "\" separate them, empty and "." ones vanish.
std::string table_key(std::string_view path) {
  std::string key;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = std::min(path.find_first_of("/\\", i), path.size());
    auto part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    key += '/';
    key += part;
  }
  return key.empty() ? "/" : key;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The extension of the key's last component, lower-cased; empty when it has none.
std::string extension_of(std::string_view key) {
  auto name = key.substr(key.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return lower_ascii(name.substr(dot + 1));
}

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

}  // namespace

void EmbeddedAssets::setup(const shell::App&) {}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
  const AssetFile* file = find_by_path(table_.files, path);
  if (!file) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(file->data.size());
  std::array<std::uint8_t, 4096> in_buf{};
  std::array<std::uint8_t, 4096> out_buf{};
  std::span<const std::uint8_t> input = file->data;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  while (true) {
    if (avail_in == 0 && !input.empty()) {
      avail_in = std::min(input.size(), in_buf.size());
      std::copy_n(input.begin(), avail_in, in_buf.begin());
      input = input.subspan(avail_in);
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    auto result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), out_buf.data(), next_out);
    // Bytes after the end of the stream mean it is not the stream the build wrote.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0 || !input.empty()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The stream wants more input than there is: it ended early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && input.empty()) return std::nullopt;
  }
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view page_path) const {
  std::vector<CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
  if (const PageHashes* page = find_by_path(table_.pages, page_path))
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

std::vector<std::string> lookup_candidates(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = util::from_utf8_lossy(percent_decode(request_path));
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  return {table_key(path), table_key(path + ".html"), table_key(path + "/index.html"), table_key("index.html")};
}

std::optional<ResolvedAsset> resolve_asset(const AssetProvider& provider, std::string_view request_path) {
  for (auto& key : lookup_candidates(request_path))
    if (auto bytes = provider.get(key)) return ResolvedAsset{std::move(key), std::move(*bytes)};
  return std::nullopt;
}

bool is_html_page(std::string_view key) { return is_page_path(key); }

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> bytes) {
  static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"md", "text/markdown; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
      {"woff2", "font/woff2"},
      {"xml", "application/xml"},
  };
  auto ext = extension_of(key);
  for (const auto& [e, type] : kByExtension)
    if (e == ext) return std::string(type);
  if (starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with_bytes(bytes, "%PDF-")) return "application/pdf";
  if (starts_with_bytes(bytes, "wOF2")) return "font/woff2";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (util::is_valid_utf8(text) && text.find('\0') == std::string_view::npos) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

shell::ServedAsset serve_asset(const AssetProvider& provider, std::string_view request_path, std::string_view policy,
                               util::Random& random) {
  shell::ServedAsset served;
  auto found = resolve_asset(provider, request_path);
  if (!found) return served;
  std::string content_type = content_type_for(found->key, found->bytes);
  if (is_html_page(found->key)) {
    std::string text = util::from_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(found->bytes.data()), found->bytes.size()));
    auto hashes = provider.csp_hashes(found->key);
    auto page = apply_page_policy(std::move(text), policy, hashes, random);
    if (!page) {
      // A page with guessable nonces is worse than no page.
      served.status = 500;
      served.key = std::move(found->key);
      return served;
    }
    served.body = std::move(page->html);
    served.csp = std::move(page->header);
  } else {
    served.body.assign(found->bytes.begin(), found->bytes.end());
  }
  served.status = 200;
  served.key = std::move(found->key);
  served.content_type = std::move(content_type);
  return served;
}

shell::ServedAsset ProviderAssetServer::serve(std::string_view request_path) const {
  return serve_asset(*provider_, request_path, policy_, *random_);
}

}  // namespace app_lib::config
