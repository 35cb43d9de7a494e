#include "platform/webview/embedded_assets.h"

#include <memory>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/log.h"

namespace kav::platform {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table as the build step makes it: keys sorted, content compressed.
class AssetsProtocol : public ::testing::Test {
 protected:
  AssetsProtocol() {
    const std::pair<std::string, std::string> files[] = {
        {"/assets/app.js", "export const app = 1;"},
        {"/assets/style.css", "body{}"},
        {"/assets/worker.mjs", "postMessage(1);"},
        {"/docs.html", "<p>docs</p>"},
        {"/guide/index.html", "<p>guide</p>"},
        {"/index.html", "<!doctype html><p>page</p>"},
        {"/kav-icon.png", "\x89PNG"},
    };
    for (const auto& [key, text] : files) {
      keys_.push_back(key);
      data_.push_back(compress(text));
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], data_[i]});
    table_ = EmbeddedAssetTable(entries_, {});
  }

  std::string served(const std::string& path, std::string* media_type = nullptr) {
    auto asset = serve_asset(table_, path);
    if (!asset) return "<none>";
    if (media_type) *media_type = asset->media_type;
    return asset->key + " " + std::string(asset->body.begin(), asset->body.end());
  }

  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> data_;
  std::vector<EmbeddedAsset> entries_;
  EmbeddedAssetTable table_;
};

TEST_F(AssetsProtocol, FallsBackToHtmlThenIndexThenThePage) {
  struct Case {
    const char* path;
    const char* answer;
  };
  const Case cases[] = {
      {"/", "/index.html <!doctype html><p>page</p>"},
      {"", "/index.html <!doctype html><p>page</p>"},
      {"index.html", "/index.html <!doctype html><p>page</p>"},
      {"/settings", "/index.html <!doctype html><p>page</p>"},
      {"/docs", "/docs.html <p>docs</p>"},
      {"/guide", "/guide/index.html <p>guide</p>"},
      {"/assets/app.js", "/assets/app.js export const app = 1;"},
      {"assets/app.js", "/assets/app.js export const app = 1;"},
      {"/assets/missing.js", "/index.html <!doctype html><p>page</p>"},
      {"/assets/App.js", "/index.html <!doctype html><p>page</p>"},  // keys are case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(served(c.path), c.answer) << c.path;
}

TEST_F(AssetsProtocol, MediaTypeFollowsTheKeyActuallyServed) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/assets/app.js", "text/javascript"}, {"/assets/worker.mjs", "text/javascript"},
      {"/assets/style.css", "text/css"},     {"/kav-icon.png", "image/png"},
      {"/assets/gone.js", "text/html"},      {"/docs", "text/html"},
  };
  for (const Case& c : cases) {
    std::string type;
    served(c.path, &type);
    EXPECT_EQ(type, c.type) << c.path;
  }
  EXPECT_EQ(media_type_for("/a/b.unknown"), "application/octet-stream");
  EXPECT_EQ(media_type_for("/no-extension"), "application/octet-stream");
}

TEST_F(AssetsProtocol, LogsEachMissAtDebugNamingKeyAndFallback) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%v");
  log::install_sinks({sink}, [](std::string_view) { return spdlog::level::trace; });
  served("/settings");
  std::vector<std::string> lines = sink->last_formatted();
  log::install_sinks({}, [](std::string_view) { return spdlog::level::info; });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::AllOf(::testing::HasSubstr("/settings "),
                                         ::testing::HasSubstr("/settings.html")));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("/settings/index.html"));
  EXPECT_THAT(lines[2], ::testing::AllOf(::testing::HasSubstr("/settings/index.html"),
                                         ::testing::HasSubstr("/index.html")));
}

TEST_F(AssetsProtocol, EveryLookupDecompressesAFreshCopy) {
  auto first = table_.get("/index.html");
  ASSERT_TRUE(first);
  (*first)[0] = 'X';
  EXPECT_EQ(table_.get("/index.html")->at(0), '<');
  EXPECT_FALSE(table_.get("/nothing"));
}

TEST(AssetsBrotli, RefusesTruncatedOrTrailingData) {
  auto packed = compress(std::string(100000, 'a') + "tail");
  ASSERT_TRUE(brotli_decompress(packed));
  EXPECT_EQ(brotli_decompress(packed)->size(), 100004u);
  auto truncated = packed;
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(brotli_decompress(truncated));
  auto trailing = packed;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing));
}

TEST(AssetsProtocolWithoutPage, AnswersNothing) {
  EmbeddedAssetTable empty;
  EXPECT_FALSE(serve_asset(empty, "/"));
}

}  // namespace
}  // namespace kav::platform
