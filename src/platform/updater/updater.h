#pragma once

// The self-updater: asks the release endpoint for its manifest, compares versions,
// downloads the package for this platform over HTTPS (servers checked against the
// operating system's certificate store) and verifies its minisign signature with the
// configured public key before anything else may touch it. The package goes to an
// owner-only file as it arrives and is verified from that file, so memory holds a few
// buffers whatever its size; one that fails the check is removed, never kept or run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "platform/updater/package_file.h"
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
  std::uint64_t package_limit = std::uint64_t{512} * 1024 * 1024;
  // A package signed in minisign's legacy form is checked whole in memory (the signature
  // covers the bytes themselves, not their hash), so it may be no larger than this. The
  // installers this agent ships are a few tens of MB.
  std::uint64_t legacy_package_limit = std::uint64_t{64} * 1024 * 1024;
  // Where packages are written, each in a folder of its own; empty: the temporary folder.
  std::filesystem::path download_folder{};
};

// A downloaded package whose signature verified: the file it was verified from.
class VerifiedPackage {
 public:
  explicit VerifiedPackage(PackageFile file) : file_(std::move(file)) {}
  const std::filesystem::path& path() const { return file_.path(); }
  std::uint64_t size() const { return file_.size(); }
  // For the installer, which reads the file by its path after the agent let go of it.
  PackageFile& file() { return file_; }

 private:
  PackageFile file_;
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

// The package, once its signature verified with the configured key. A package past the
// limit is refused with "the update package is larger than its limit of {}" as soon as
// that is known, before or while it comes.
boost::asio::awaitable<Result<std::shared_ptr<VerifiedPackage>>> download_verified(
    UpdaterConfig config, Release release, UpdaterLimits limits);

// The name the package file gets ("kav-connect-update.msi" on Windows).
std::string_view package_file_name();

// Runs the verified package's installer (Windows: in the configured mode), which takes the
// file over. Linux answers "Installing updates is not supported on this platform".
Status install_package(const UpdaterConfig& config, const Release& release,
                       VerifiedPackage& package);

}  // namespace kav::platform::updater
