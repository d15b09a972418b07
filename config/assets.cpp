#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace app_lib::config {

AssetTable embedded_asset_table() { return AssetTable{}; }

void EmbeddedAssets::setup(const shell::App&) {}

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
  const AssetFile* file = nullptr;
  for (const auto& f : table_.files)
    if (f.path == path) {
      file = &f;
      break;
    }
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
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // The stream wants more input than there is: it ended early.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && input.empty()) return std::nullopt;
  }
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view page_path) const {
  std::vector<CspHash> out(table_.global_hashes.begin(), table_.global_hashes.end());
  for (const auto& page : table_.pages)
    if (page.path == page_path) {
      out.insert(out.end(), page.hashes.begin(), page.hashes.end());
      break;
    }
  return out;
}

shell::ServedAsset ProviderAssetServer::serve(std::string_view) const { return shell::ServedAsset{}; }

}  // namespace app_lib::config
