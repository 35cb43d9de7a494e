#pragma once

// The per-user configuration file agent-config.json: the backend the agent talks to,
// the organisation it enrols into, the machine fingerprint and the identifiers the
// backend issued at registration.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/system/host_name.h"

namespace kav::app {

// Fields in the order of the keys in the file.
struct PersistedAgentConfig {
  std::string backend_url;
  std::string organization_slug;
  std::string hardware_fingerprint;
  std::optional<std::string> kav_id;
  std::optional<std::string> device_id;
  std::optional<std::string> device_token;  // a secret: never logged

  bool operator==(const PersistedAgentConfig&) const = default;
};

// KAV_BACKEND_URL / KAV_ORG_SLUG when set, valid UTF-8 and not blank (used as given,
// untrimmed); otherwise the built-in values.
std::string configured_backend_url();
std::string configured_organization_slug();

// <roaming data folder>/KavVoda/agent-config.json. Never fails.
std::filesystem::path agent_config_path();

// Trims, drops trailing "/", and adds a scheme when the text has none ("http://" for
// localhost and 127.0.0.1). An empty result gives the fallback without its trailing "/".
std::string normalize_backend_url(std::string_view url, std::string_view fallback);

// The file's text: pretty-printed in field order, every key present, no final newline.
std::string agent_config_text(const PersistedAgentConfig& config);

// The strict reading of the file's text (an object with keys in any order, or an array
// of the six values in field order).
Result<PersistedAgentConfig> parse_agent_config(std::string_view text);

// Replaces the file as a whole. The new content goes to a temporary file in the same
// folder, reaches the disk and is then renamed over the old one, so a crash leaves
// either the old or the new file, never a truncated one. The file is the owner's only
// (0600, its folder 0700) because it holds the device token.
Status save_agent_config(const PersistedAgentConfig& config);

// Where the fingerprint's inputs come from; tests point them elsewhere.
struct FingerprintSources {
  std::filesystem::path machine_id_file = "/etc/machine-id";
  std::filesystem::path hostname_file = platform::default_hostname_file;
  // Fills the buffer with random bytes; empty means the OS's random source. A random
  // source that fails is a panic: there is no sound value to go on with.
  std::function<void(std::span<std::uint8_t>)> random_bytes;
};

// SHA-256, as 64 lower-case hex characters, over the host name, the OS name, the
// architecture and either the machine id or a fresh random UUID.
std::string compute_hardware_fingerprint(const FingerprintSources& sources = {});

// Reads the file once, repairs what needs repairing and saves when something changed;
// an unreadable or invalid file gives a fresh record. Never fails.
PersistedAgentConfig load_agent_config(std::string_view configured_url,
                                       std::string_view configured_slug);

}  // namespace kav::app
