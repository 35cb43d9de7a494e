#include "platform/updater/updater_plugin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/net/tls_context.h"
#include "platform/updater/updater_testing.h"
#include "platform/webview/fake_shell.h"
#include "support/tls_testing.h"

namespace kav::platform {
namespace {

// The plugin's four commands from the page, against a release server with a test CA.
class UpdaterPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site);
    ASSERT_TRUE(tls::set_extra_roots(certs.ca_text()));
    AppContext context;
    context.config.windows.push_back(WindowConfig{});
    context.package_info.version = SemanticVersion{1, 0, 7, {}, {}};
    context.config.plugins["updater"] = {{"endpoints", {server.url("localhost", "latest.json")}},
                                         {"pubkey", ours.encoded_public()},
                                         {"windows", {{"installMode", "passive"}}}};
    for (const char* command : {"check", "download", "install", "download_and_install"}) {
      context.allowed_commands[std::string("plugin:updater|") + command] = {
          CommandGrant{ExecutionContext::local, {"main"}, {}}};
    }
    Builder builder;
    std::filesystem::create_directories(downloads);
    builder.plugin(updater_plugin(
        {std::chrono::seconds(5), std::chrono::seconds(10), 1 << 20, 1 << 20, downloads}));
    auto backend = std::make_unique<ScriptedShell>();
    shell = backend.get();
    auto built = std::move(builder).build(std::move(context), std::move(backend));
    ASSERT_TRUE(built.has_value()) << built.error().long_form();
    app = std::move(*built);
    ui = std::thread([this] { app->run(nullptr); });
    shell->wait_ready();
  }
  void TearDown() override {
    app->handle().exit(0);
    ui.join();
    EXPECT_EQ(shell->extra_answers(), 0);
    ASSERT_TRUE(tls::set_extra_roots(""));
  }

  void publish(const std::string& served, const std::string& signature) {
    testing::write_file(site / "kav.pkg", served);
    nlohmann::json manifest = {
        {"version", "1.0.8"},
        {"notes", "Faster screens"},
        {"pub_date", "2025-01-02T03:04:05Z"},
        {"platforms",
         {{updater::platform_target(),
           {{"url", server.url("localhost", "kav.pkg")}, {"signature", signature}}}}}};
    testing::write_file(site / "latest.json", manifest.dump());
  }

  Answer call(const std::string& command, const std::string& args = "{}") {
    return shell->call("main", "plugin:updater|" + command, args).get().answer;
  }

  testing::TempDir dir;
  std::filesystem::path site = dir.path() / "site";
  std::filesystem::path downloads = dir.path() / "downloads";
  kav::testing::TestCertificates certs = kav::testing::TestCertificates::make("DNS:localhost");
  testing::ReleaseServer server{site, certs.server_pem, certs.server_key};
  testing::SigningKey ours = testing::SigningKey::make(dir.path(), "ours");
  testing::SigningKey theirs = testing::SigningKey::make(dir.path(), "theirs");
  const std::string package = std::string(4096, 'p');
  ScriptedShell* shell = nullptr;
  std::unique_ptr<App> app;
  std::thread ui;
};

TEST_F(UpdaterPlugin, CheckDownloadAndInstall) {
  publish(package, ours.sign(package, "file:kav.pkg"));
  Answer checked = call("check");
  ASSERT_EQ(checked.kind, Answer::Kind::json) << checked.text;
  auto update = nlohmann::json::parse(checked.text);
  EXPECT_EQ(update["rid"], 1);
  EXPECT_EQ(update["currentVersion"], "1.0.7");
  EXPECT_EQ(update["version"], "1.0.8");
  EXPECT_EQ(update["date"], "2025-01-02T03:04:05Z");
  EXPECT_EQ(update["body"], "Faster screens");
  EXPECT_EQ(update["rawJson"]["notes"], "Faster screens");

  EXPECT_EQ(call("install", R"({"rid":1})"), Answer::error("the update has not been downloaded"));
  EXPECT_EQ(call("download", R"({"rid":1,"onEvent":"__CHANNEL__:7"})"), Answer::null());
  auto events = shell->wait_deliveries(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].channel, 7u);
  EXPECT_EQ(events[0].json_text, R"({"event":"Started","data":{"contentLength":null}})");
  EXPECT_EQ(events[1].json_text, R"({"event":"Progress","data":{"chunkLength":4096}})");
  EXPECT_EQ(events[2].json_text, R"({"event":"Finished"})");
  EXPECT_EQ(call("install", R"({"rid":1})"),
            Answer::error("Installing updates is not supported on this platform"));
  EXPECT_EQ(call("install", R"({"rid":9})"), Answer::error("the update is unknown"));
  EXPECT_EQ(call("install", "{}"), Answer::error("the update's resource id is missing"));
}

TEST_F(UpdaterPlugin, NoUpdateAndRefusedPackages) {
  publish(package, theirs.sign(package, "file:kav.pkg"));
  Answer checked = call("check");
  ASSERT_EQ(checked.kind, Answer::Kind::json) << checked.text;
  EXPECT_EQ(call("download_and_install", R"({"rid":1})"),
            Answer::error("the update package was refused: the signature was made with another "
                          "key"));
  EXPECT_EQ(call("install", R"({"rid":1})"), Answer::error("the update has not been downloaded"));

  auto manifest = nlohmann::json::parse(testing::read_file(site / "latest.json"));
  manifest["version"] = "1.0.7";
  testing::write_file(site / "latest.json", manifest.dump());
  EXPECT_EQ(call("check"), Answer::null());
}

}  // namespace
}  // namespace kav::platform
