#include "context/embedded_ui_assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/text/base64.h"

namespace kav::context {
namespace {

namespace fs = std::filesystem;

std::string independent_hash(const std::vector<std::uint8_t>& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  return "'sha256-" + base64::encode(std::span<const std::uint8_t>(digest, size)) + "'";
}

TEST(AssetsTable, HoldsEveryUiFileUnderItsSortedKey) {
  fs::path ui = KAV_UI_DIR_FOR_TESTS;
  platform::EmbeddedAssetTable table = embedded_asset_table();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::string key = "/" + fs::relative(entry.path(), ui).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    auto content = table.get(key);
    ASSERT_TRUE(content.has_value()) << key;
    EXPECT_EQ(*content, bytes) << key;
  }
  EXPECT_EQ(table.assets().size(), files);
  for (std::size_t i = 1; i < table.assets().size(); ++i) {
    EXPECT_LT(table.assets()[i - 1].key, table.assets()[i].key);
  }
  EXPECT_TRUE(table.contains("/index.html"));
}

TEST(AssetsTable, CarriesOneDistinctHashPerScript) {
  platform::EmbeddedAssetTable table = embedded_asset_table();
  std::set<std::string> hashes(table.global_script_hashes().begin(),
                               table.global_script_hashes().end());
  EXPECT_EQ(hashes.size(), table.global_script_hashes().size());
  std::size_t scripts = 0;
  for (const platform::EmbeddedAsset& asset : table.assets()) {
    if (!asset.key.ends_with(".js") && !asset.key.ends_with(".mjs")) continue;
    ++scripts;
    std::string hash = independent_hash(*table.get(asset.key));
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hashes.contains(hash)) << asset.key;
  }
  EXPECT_GT(scripts, 0u);
  EXPECT_EQ(hashes.size(), scripts);
  EXPECT_EQ(table.csp_hashes("/index.html").size(), scripts);
}

}  // namespace
}  // namespace kav::context
