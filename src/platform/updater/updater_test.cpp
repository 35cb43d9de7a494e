#include "platform/updater/updater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/async/runtime.h"
#include "core/net/tls_context.h"
#include "platform/updater/updater_testing.h"
#include "support/async_testing.h"
#include "support/tls_testing.h"

namespace kav::platform::updater {
namespace {

using namespace std::chrono_literals;

SemanticVersion version(const std::string& text) {
  return SemanticVersion::parse(text).value();
}

TEST(UpdaterManifest, VersionPrecedence) {
  // Each is older than the next.
  const char* ordered[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                           "1.0.0",      "1.0.7",        "1.0.10",        "1.2.0",
                           "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(compare_versions(version(ordered[i]), version(ordered[i + 1])), 0) << ordered[i];
    EXPECT_GT(compare_versions(version(ordered[i + 1]), version(ordered[i])), 0) << ordered[i];
  }
  // Build metadata does not count.
  EXPECT_EQ(compare_versions(version("1.0.7+win"), version("1.0.7")), 0);
}

TEST(UpdaterManifest, ReadsTheEntryOfThisPlatform) {
  const std::string manifest =
      R"({"version":"1.0.8","notes":"Fixes","pub_date":"2025-01-02T03:04:05Z",
    "platforms":{"windows-x86_64":{"url":"https://dl.example/kav.msi","signature":"sig-w"},
                 "linux-x86_64":{"url":"https://dl.example/kav.deb","signature":"sig-l"}},
    "extra":1})";
  auto release = read_release_manifest(manifest, "windows-x86_64");
  ASSERT_TRUE(release.has_value()) << release.error().long_form();
  EXPECT_EQ(release->version, "1.0.8");
  EXPECT_EQ(release->notes, "Fixes");
  EXPECT_EQ(release->pub_date, "2025-01-02T03:04:05Z");
  EXPECT_EQ(release->url, "https://dl.example/kav.msi");
  EXPECT_EQ(release->signature, "sig-w");
  EXPECT_EQ(nlohmann::json::parse(release->raw_json)["extra"], 1);
  EXPECT_EQ(platform_target(), "linux-x86_64");

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> refused = {
      {R"({"version":"1.0.8","platforms":{}})", "the release has no package for windows-x86_64"},
      {R"({"platforms":{}})", "invalid release manifest: version, notes, pub_date or platforms"},
      {R"({"version":"1.0.8","version":"9.9.9","platforms":{}})", "invalid release manifest"},
      {R"({"version":"1.0.8","platforms":{"windows-x86_64":{"url":"https://x/"}}})",
       "invalid release manifest: url or signature"},
      {"not json", "invalid release manifest"},
  };
  for (const auto& c : refused) {
    auto read = read_release_manifest(c.text, "windows-x86_64");
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
}

TEST(UpdaterManifest, SettingsOfTheApplicationConfiguration) {
  nlohmann::ordered_json settings = {{"endpoints", {"https://releases.example/latest.json"}},
                                     {"pubkey", "cHVia2V5"},
                                     {"windows", {{"installMode", "passive"}}}};
  auto config = UpdaterConfig::from_settings(settings);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->endpoints, std::vector<std::string>{"https://releases.example/latest.json"});
  EXPECT_EQ(config->pubkey, "cHVia2V5");
  EXPECT_EQ(config->install_mode, "passive");
  settings["endpoints"] = {"http://releases.example/latest.json"};
  EXPECT_FALSE(UpdaterConfig::from_settings(settings).has_value());
  EXPECT_EQ(UpdaterLimits{}.check_timeout, 30s);
  EXPECT_EQ(UpdaterLimits{}.download_timeout, 10min);
}

// A release server with a test CA; packages signed with the minisign program.
class UpdaterDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site);
    std::filesystem::create_directories(downloads);
    ASSERT_TRUE(tls::set_extra_roots(certs.ca_text()));
    config.endpoints = {server.url("localhost", "latest.json")};
    config.pubkey = ours.encoded_public();
  }
  void TearDown() override { ASSERT_TRUE(tls::set_extra_roots("")); }

  // Publishes a release whose package is `package`, signed with `signature`.
  void publish(const std::string& version, const std::string& served,
               const std::string& signature) {
    testing::write_file(site / "kav.pkg", served);
    publish_manifest(version, signature);
  }
  void publish_manifest(const std::string& version, const std::string& signature) {
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "notes"},
        {"pub_date", "2025-01-02T03:04:05Z"},
        {"platforms",
         {{platform_target(),
           {{"url", server.url("localhost", "kav.pkg")}, {"signature", signature}}}}}};
    testing::write_file(site / "latest.json", manifest.dump());
  }

  Result<std::optional<Release>> check(const std::string& current = "1.0.7") {
    return kav::testing::run_and_wait(
        runtime.get_executor(), [&] { return check_for_update(config, version(current), limits); });
  }
  Result<std::shared_ptr<VerifiedPackage>> download(const Release& release) {
    return kav::testing::run_and_wait(runtime.get_executor(),
                                      [&] { return download_verified(config, release, limits); });
  }
  // The contents of the verified package's file.
  Result<std::string> download_bytes(const Release& release) {
    auto verified = download(release);
    if (!verified) return fail(verified.error());
    return testing::read_file((*verified)->path());
  }
  // What the downloads left in their folder.
  std::vector<std::filesystem::path> left_behind() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(downloads)) {
      out.push_back(entry.path());
    }
    return out;
  }

  testing::TempDir dir;
  std::filesystem::path site = dir.path() / "site";
  std::filesystem::path downloads = dir.path() / "downloads";
  kav::testing::TestCertificates certs = kav::testing::TestCertificates::make("DNS:localhost");
  testing::ReleaseServer server{site, certs.server_pem, certs.server_key};
  testing::SigningKey ours = testing::SigningKey::make(dir.path(), "ours");
  testing::SigningKey theirs = testing::SigningKey::make(dir.path(), "theirs");
  UpdaterConfig config;
  UpdaterLimits limits{5s, 10s, 1024 * 1024, 256 * 1024, downloads};
  Runtime runtime{2};
  const std::string package = std::string(70000, 'p') + "installer";
};

TEST_F(UpdaterDownload, GoodPackageIsAcceptedAfterTheCheck) {
  publish("1.0.8", package, ours.sign(package, "file:kav.pkg"));
  auto found = check();
  ASSERT_TRUE(found.has_value()) << found.error().long_form();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "1.0.8");
  auto verified = download(**found);
  ASSERT_TRUE(verified.has_value()) << verified.error().long_form();
  // The package is the owner's file, in a folder of its own that only the owner may enter.
  const auto path = (*verified)->path();
  EXPECT_EQ(testing::read_file(path), package);
  EXPECT_EQ((*verified)->size(), package.size());
  EXPECT_EQ(path.parent_path().parent_path(), downloads);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(path.parent_path()).permissions(),
            std::filesystem::perms::owner_all);

  auto installed = install_package(config, **found, **verified);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().text(), "Installing updates is not supported on this platform");
  verified->reset();
  EXPECT_TRUE(left_behind().empty());
}

// What a crashed run left is swept; a link with the same name, and what it points to, stay.
TEST_F(UpdaterDownload, LeftoverPackageFoldersAreSwept) {
  const auto old_folder = downloads / (std::string(package_folder_prefix) + "a1b2c3");
  std::filesystem::create_directories(old_folder);
  testing::write_file(old_folder / package_file_name(), "half a package");
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  testing::write_file(elsewhere / "keep", "mine");
  const auto link = downloads / (std::string(package_folder_prefix) + "link");
  std::filesystem::create_directory_symlink(elsewhere, link);
  testing::write_file(downloads / "other", "not ours");

  sweep_package_folders(downloads);
  EXPECT_FALSE(std::filesystem::exists(old_folder));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_file(elsewhere / "keep"), "mine");
  EXPECT_TRUE(std::filesystem::exists(downloads / "other"));
}

// A package signed in the legacy form is verified whole, so only up to its own limit.
TEST_F(UpdaterDownload, LegacySignaturesUpToTheirLimit) {
  publish("1.0.8", package, ours.sign(package, "file:kav.pkg", true));
  auto found = check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  auto bytes = download_bytes(**found);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().long_form();
  EXPECT_EQ(*bytes, package);

  const std::string large(limits.legacy_package_limit + 1, 'L');
  publish("1.0.8", large, ours.sign(large, "file:kav.pkg", true));
  auto refused = download(**check());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().long_form(),
            "the update package was refused: a package signed in minisign's legacy form may be "
            "at most 262144 bytes");
  EXPECT_TRUE(left_behind().empty());
}

TEST_F(UpdaterDownload, NoUpdateWhenTheReleaseIsNotNewer) {
  publish("1.0.7", package, ours.sign(package, "file:kav.pkg"));
  auto same = check("1.0.7");
  ASSERT_TRUE(same.has_value()) << same.error().long_form();
  EXPECT_FALSE(same->has_value());
  auto older = check("1.1.0");
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->has_value());

  config.endpoints = {server.url("localhost", "no-content")};
  auto none = check();
  ASSERT_TRUE(none.has_value()) << none.error().long_form();
  EXPECT_FALSE(none->has_value());
}

TEST_F(UpdaterDownload, RefusedPackages) {
  const std::string good = ours.sign(package, "file:kav.pkg");
  std::string bad_comment = good;
  bad_comment.replace(bad_comment.find("file:kav.pkg"), 12, "file:kav.exe");
  std::string tampered = package;
  tampered[10] = 'q';

  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tampered package", tampered, good,
       "the update package was refused: the signature does not match the package"},
      {"another key's signature", package, theirs.sign(package, "file:kav.pkg"),
       "the update package was refused: the signature was made with another key"},
      {"a bad trusted comment", package, bad_comment,
       "the update package was refused: the trusted comment's signature does not match"},
  };
  for (const auto& c : cases) {
    publish("1.0.8", c.served, c.signature);
    auto found = check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << c.name;
    auto bytes = download(**found);
    ASSERT_FALSE(bytes.has_value()) << c.name;
    EXPECT_EQ(bytes.error().long_form(), c.error) << c.name;
    EXPECT_TRUE(left_behind().empty()) << c.name;
  }
}

// A release host that serves more than the limit, saying so or not: refused with a sentence
// that names the limit, as soon as that is known, and nothing is left on disk.
TEST_F(UpdaterDownload, PackagesPastTheLimitAreRefused) {
  const std::string large(limits.package_limit + 1, 'x');
  publish("1.0.8", large, ours.sign(large, "file:kav.pkg"));
  auto found = check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  Release chunked = **found;
  chunked.url = server.url("localhost", "chunked/kav.pkg");
  for (const Release& release : {**found, chunked}) {
    auto refused = download(release);
    ASSERT_FALSE(refused.has_value()) << release.url;
    EXPECT_EQ(refused.error().long_form(), "the update package is larger than its limit of 1 MiB")
        << release.url;
    EXPECT_TRUE(left_behind().empty()) << release.url;
  }
  // Exactly the limit is taken, also without a length.
  const std::string whole(limits.package_limit, 'x');
  publish("1.0.8", whole, ours.sign(whole, "file:kav.pkg"));
  chunked.signature = ours.sign(whole, "file:kav.pkg");
  auto taken = download_bytes(chunked);
  ASSERT_TRUE(taken.has_value()) << taken.error().long_form();
  EXPECT_EQ(taken->size(), whole.size());
}

// The whole download holds a few buffers, not the package: the process's peak resident
// memory (VmHWM) grows by far less than the package's size.
TEST_F(UpdaterDownload, APackageIsNeverHeldInMemory) {
  const auto status_kib = [](std::string_view key) {
    std::istringstream status(testing::read_file("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    }
    return -1L;
  };
  limits.package_limit = std::uint64_t{96} << 20;
  limits.download_timeout = std::chrono::minutes(2);  // a sanitizer build is slow
  std::string large(limits.package_limit, '\0');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i >> 12);
  testing::write_file(site / "kav.pkg", large);
  const std::string signature = ours.sign_file(site / "kav.pkg", "file:kav.pkg");
  large = std::string();
  publish_manifest("1.0.8", signature);
  auto found = check();
  ASSERT_TRUE(found.has_value() && found->has_value());

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
  const long before = status_kib("VmRSS:");
  auto verified = download(**found);
  const long peak = status_kib("VmHWM:");
  ASSERT_TRUE(verified.has_value()) << verified.error().long_form();
  EXPECT_EQ((*verified)->size(), limits.package_limit);
  ASSERT_GT(before, 0);
  // AddressSanitizer keeps freed memory resident for a while (about 40 MB of TLS buffers and
  // coroutine frames come and go over this download): no figure there.
#if defined(__SANITIZE_ADDRESS__)
  (void)peak;
#else
  EXPECT_LT(peak - before, 24 * 1024) << "KiB above the start: " << peak - before;
#endif
}

// Release hosts answer with redirects: followed https to https, at most five.
TEST_F(UpdaterDownload, RedirectsAreFollowedHttpsToHttpsAtMostFive) {
  publish("1.0.8", package, ours.sign(package, "file:kav.pkg"));
  config.endpoints = {server.url("localhost", "hop/5/latest.json")};
  auto found = check();
  ASSERT_TRUE(found.has_value()) << found.error().long_form();
  ASSERT_TRUE(found->has_value());
  Release release = **found;
  release.url = server.url("localhost", "abs/kav.pkg");
  auto bytes = download_bytes(release);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().long_form();
  EXPECT_EQ(*bytes, package);

  const std::pair<std::string, std::string> refused[] = {
      {"hop/6/latest.json", "the release server redirected more than 5 times"},
      {"loop", "the release server redirected more than 5 times"},
      {"to-http/latest.json", "the release server redirected to an address that is not https"},
  };
  for (const auto& [path, error] : refused) {
    config.endpoints = {server.url("localhost", path)};
    auto answer = check();
    ASSERT_FALSE(answer.has_value()) << path;
    EXPECT_NE(answer.error().long_form().find(error), std::string::npos)
        << path << ": " << answer.error().long_form();
  }
}

TEST_F(UpdaterDownload, ServersAreCheckedAndPackagesMustBeHttps) {
  publish("1.0.8", package, ours.sign(package, "file:kav.pkg"));
  // The certificate names localhost only.
  config.endpoints = {server.url("127.0.0.1", "latest.json")};
  auto wrong_name = check();
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_NE(wrong_name.error().long_form().find("IP address mismatch"), std::string::npos)
      << wrong_name.error().long_form();

  // Without the test CA, which is in no store of the system.
  config.endpoints = {server.url("localhost", "latest.json")};
  ASSERT_TRUE(tls::set_extra_roots(""));
  auto untrusted = check();
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().long_form().find("certificate verify failed"), std::string::npos)
      << untrusted.error().long_form();
  ASSERT_TRUE(tls::set_extra_roots(certs.ca_text()));

  Release plain{"1.0.8", {}, {}, "http://localhost/kav.pkg", ours.sign(package, "x"), "{}"};
  auto refused = download(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the package URL must be an https URL");
}

}  // namespace
}  // namespace kav::platform::updater
