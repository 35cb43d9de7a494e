#include "context/app_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_info.h"
#include "context/build_app_context.h"
#include "context/embedded_ui_assets.h"
#include "core/text/base64.h"

namespace kav::context {
namespace {

TEST(ContextConfig, TheOneWindowIsCentredWithItsMinimumSize) {
  platform::AppConfig config = app_config();
  ASSERT_EQ(config.windows.size(), 1u);
  const platform::WindowConfig& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Kav Connect");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.min_width, 720);
  EXPECT_EQ(w.min_height, 560);
  EXPECT_TRUE(w.center);
  // main_window sets none of these flags, nor the four on the next line, so this checks the
  // defaults of WindowConfig; a change there shows up here.
  EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.skip_taskbar);
  EXPECT_FALSE(config.content_security_policy.has_value());
  EXPECT_FALSE(config.with_global_api);
}

TEST(ContextConfig, IdentityAndVersionComeFromTheOneVersionSource) {
  platform::AppConfig config = app_config();
  platform::PackageInfo package = package_info();
  EXPECT_EQ(config.product_name, "Kav Connect");
  EXPECT_EQ(config.identifier, "com.quillanlabs.kavdesk");
  EXPECT_EQ(config.version, build::version);
  // The parsed version is written back as text and must match the build version exactly, so
  // parsing may lose nothing.
  EXPECT_EQ(package.version.text(), build::version);
  EXPECT_EQ(package.name, "Kav Connect");
  EXPECT_EQ(package.authors, "Quillan Labs");
  EXPECT_EQ(package.description, "Kav Connect Windows Remote Support Agent");
  EXPECT_EQ(package.package_name, "kav-desk-agent");
}

TEST(ContextConfig, UpdaterSettingsHoldOneFixedEndpointAndAMinisignKey) {
  nlohmann::ordered_json updater = app_config().plugins.at("updater");
  // Collected in iteration order, which for ordered_json is insertion order, because the order
  // itself is being checked.
  std::vector<std::string> keys;
  for (const auto& item : updater.items()) keys.push_back(item.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("endpoints", "pubkey", "windows"));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  std::string endpoint = updater["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/kav-connect-releases/releases/latest/download/latest.json"));
  EXPECT_EQ(endpoint.find("{{"), std::string::npos);
  EXPECT_EQ(updater["windows"], nlohmann::ordered_json({{"installMode", "passive"}}));

  // The setting is Base64 around a whole key file, whose second line is Base64 again, so it is
  // decoded twice.
  std::string pubkey = updater["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = base64::decode(pubkey);
  ASSERT_TRUE(file.has_value());
  std::string text(file->begin(), file->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
  // One newline ends the comment line and one the key line; pop_back below takes off the second
  // before decoding.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  std::string key_line = text.substr(text.find('\n') + 1);
  key_line.pop_back();
  auto key = base64::decode(key_line);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 42u);  // "Ed", 8-byte key id, 32-byte Ed25519 key
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(ContextBuild, AssemblesEveryPart) {
  platform::AppContext context = build_app_context(embedded_asset_table());
  EXPECT_EQ(context.config.windows.size(), 1u);
  EXPECT_TRUE(context.assets.contains("/index.html"));
  ASSERT_TRUE(context.default_window_icon.has_value());
  EXPECT_GT(context.default_window_icon->width, 0u);
  // Four bytes per pixel: an icon of 32 by 32 would need 4096. Starting with size_t makes the
  // whole product that wide.
  EXPECT_EQ(
      context.default_window_icon->rgba.size(),
      std::size_t{context.default_window_icon->width} * context.default_window_icon->height * 4);
  EXPECT_EQ(context.permission_manifests.size(), 12u);
  // The core default set gives 92: 60 from the seven manifests that allow everything, 4 for
  // webviews and 28 for windows. The capability's single permissions add 8 and the updater's
  // default set 4.
  EXPECT_EQ(context.allowed_commands.size(), 104u);
  EXPECT_TRUE(context.denied_commands.empty());
}

}  // namespace
}  // namespace kav::context
