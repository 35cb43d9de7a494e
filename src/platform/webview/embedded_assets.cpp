/*
 * Looks up, decompresses and labels the embedded UI files. A request enters at serve_asset, which
 * tries a list of keys on the table; each try is a binary search followed by a fresh Brotli
 * decompression, and the key that succeeds also decides the media type. An absent key and content
 * that does not decompress both come back as nullopt, so the request moves on to the next key in
 * either case.
 */
#include "platform/webview/embedded_assets.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <brotli/decode.h>

#include "core/log.h"
#include "platform/webview/shell_log.h"

namespace kav::platform {

EmbeddedAssetTable::EmbeddedAssetTable(
    std::span<const EmbeddedAsset> assets, std::span<const std::string_view> global_script_hashes,
    std::map<std::string, std::vector<std::string>> page_script_hashes)
    : assets_(assets),
      global_hashes_(global_script_hashes),
      page_hashes_(std::move(page_script_hashes)) {}

const EmbeddedAsset* EmbeddedAssetTable::find(std::string_view key) const {
  // The binary search relies on the table's sort order. It gives the first key that is not less
  // than the one wanted, which may be a different key or the end, hence the check that follows.
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

// Tests only for the key and decompresses nothing, so it can be true for an entry whose content
// get() fails to deliver.
bool EmbeddedAssetTable::contains(std::string_view key) const {
  return find(key) != nullptr;
}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetTable::get(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (!asset) return std::nullopt;
  auto content = brotli_decompress(asset->brotli);
  if (!content) {
    // The table is made by our own build step, so this means a broken build.
    log::get(shell_log::protocol_target)->error("embedded asset {} does not decompress", key);
  }
  return content;
}

// The global hashes come first, then those of the page. A page key without an entry gives the
// global ones alone, and a hash present in both lists appears twice.
std::vector<std::string> EmbeddedAssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<std::string> out(global_hashes_.begin(), global_hashes_.end());
  if (auto it = page_hashes_.find(std::string(page_key)); it != page_hashes_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data) {
  // The deleter frees the decoder on each of the return paths below.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  // The input position lives outside the loop because the decoder advances it from round to round,
  // while the output pointers are set back to the start of the chunk each time.
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    // The decoder has moved next_out past what it wrote, so just that part of the chunk is
    // appended. Content of 150,000 bytes does not fit in two rounds of 65,536 and needs a third.
    // This must come before the switch, since the last round can carry data too.
    out.insert(out.end(), chunk.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      // The whole input was offered from the start, so a wish for more means that the stream is
      // cut short. Empty input ends here as well, whereas a valid stream of empty content succeeds
      // with an empty vector.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

namespace {

std::string_view extension_of(std::string_view key) {
  std::size_t slash = key.rfind('/');
  // The folder part is dropped first so that a dot in it does not count: "/v1.2/readme" has no
  // extension, and "/app.min.js" has "js". The result is a view into the key.
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return name.substr(dot + 1);
}

}  // namespace

std::string_view media_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
      {"wasm", "application/wasm"}, {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"txt", "text/plain"},
      {"pdf", "application/pdf"},
  };
  std::string_view ext = extension_of(key);
  for (const auto& [e, type] : types) {
    // The comparison is case-sensitive, so "PNG" gets the general type below, as does a key
    // without an extension.
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path) {
  std::string key =
      request_path.starts_with('/') ? std::string(request_path) : "/" + std::string(request_path);
  // For "settings" the keys are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". The path is used as given: nothing here decodes it or strips a query.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 "/index.html"};
  auto logger = log::get(shell_log::protocol_target);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto body = table.get(candidates[i])) {
      // The type follows the key that was found, not the request, so "/settings" answered by
      // "/index.html" is sent as text/html.
      return ServedAsset{candidates[i], std::string(media_type_for(candidates[i])),
                         std::move(*body)};
    }
    // The last candidate has no successor to name in the log, and without this test candidates[i +
    // 1] would read past the array.
    if (i + 1 < candidates.size()) {
      logger->debug("asset {} not found; falling back to {}", candidates[i], candidates[i + 1]);
    }
  }
  logger->debug("asset {} not found and the page {} is missing", key, candidates.back());
  return std::nullopt;
}

}  // namespace kav::platform
