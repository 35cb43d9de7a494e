#pragma once

// The self-updater: asks the release endpoint for its manifest, compares versions,
// downloads the package for this platform over HTTPS (servers checked against the
// operating system's certificate store) and verifies its minisign signature with the
// configured public key before anything else may touch it. A package that fails the check
// is dropped: it is never written, kept or run.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/webview/app_context.h"

namespace kav::platform::updater {

// The updater plugin's settings of the application configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // The base64 text of a minisign public-key file.
  std::string pubkey;
  // Windows: "passive", "basicUi" or "quiet".
  std::string install_mode = "passive";

  static Result<UpdaterConfig> from_settings(const nlohmann::ordered_json& settings);
};

struct UpdaterLimits {
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(10);
  std::size_t package_limit = std::size_t{512} * 1024 * 1024;
};

// One release of the manifest, with the package for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  // The text of the package's minisign signature file.
  std::string signature;
  // The manifest as it came, compact.
  std::string raw_json;
};

// "<os>-<arch>", the manifest's key for this build ("windows-x86_64", "linux-x86_64").
std::string platform_target();

// Reads the manifest (JSON: version, notes, pub_date, platforms keyed by target, each with
// url and signature) and takes the entry for `target`.
Result<Release> read_release_manifest(std::string_view json_text, std::string_view target);

// Semantic-version precedence: negative, zero or positive as a is older, the same or newer.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// Coroutines: every argument is taken by value, so none can dangle while they wait.

// The newer release, or nullopt when the endpoint has none (an answer 204, or a version not
// above `current`). Endpoints are asked in order until one answers.
boost::asio::awaitable<Result<std::optional<Release>>> check_for_update(UpdaterConfig config,
                                                                        SemanticVersion current,
                                                                        UpdaterLimits limits);

// The package's bytes, only once its signature verified with the configured key.
boost::asio::awaitable<Result<std::string>> download_verified(UpdaterConfig config, Release release,
                                                              UpdaterLimits limits);

// Runs the verified package's installer (Windows: in the configured mode). Linux answers
// "Installing updates is not supported on this platform".
Status install_package(const UpdaterConfig& config, const Release& release,
                       const std::string& verified_package);

}  // namespace kav::platform::updater
