#pragma once

// The web UI compiled into the program: a read-only table from asset key ("/index.html",
// "/assets/app.js", ...) to Brotli-compressed content, plus one content-security hash per
// script. The shell's asset protocol serves it with a fixed fallback order, so every
// request that names no file answers the page (the UI routes inside the page).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kav::platform {

struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  // `assets` must be sorted by key (byte order) with no key twice; the spans must
  // outlive the table (the generated table is static data).
  EmbeddedAssetTable(std::span<const EmbeddedAsset> assets,
                     std::span<const std::string_view> global_script_hashes,
                     std::map<std::string, std::vector<std::string>> page_script_hashes = {});

  // The decompressed content of exactly this key (case-sensitive), in a new buffer;
  // nullopt when the key is absent. Decompressed on every call: nothing is cached.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::span<const EmbeddedAsset> assets() const { return assets_; }

  std::span<const std::string_view> global_script_hashes() const { return global_hashes_; }
  // The global script hashes together with the page's own.
  std::vector<std::string> csp_hashes(std::string_view page_key) const;

 private:
  const EmbeddedAsset* find(std::string_view key) const;

  std::span<const EmbeddedAsset> assets_;
  std::span<const std::string_view> global_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

// Decompresses one Brotli stream; nullopt when it is not a complete, valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data);

// The media type for a key, chosen by its extension; "text/javascript" for .js and .mjs
// (a module worker is refused under any other type).
std::string_view media_type_for(std::string_view key);

struct ServedAsset {
  std::string key;  // the key actually served
  std::string media_type;
  std::vector<std::uint8_t> body;
};

// The asset protocol: the request path becomes a key with a leading "/"; then the key,
// the key + ".html", the key + "/index.html" and finally "/index.html" are tried in this
// order, each miss logged at debug. nullopt only when the page itself is absent.
std::optional<ServedAsset> serve_asset(const EmbeddedAssetTable& table,
                                       std::string_view request_path);

}  // namespace kav::platform
