#include "app/agent_config.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "build_info.h"
#include "core/env.h"
#include "core/panic.h"
#include "core/paths.h"
#include "core/text/json.h"
#include "core/text/unicode.h"
#include "platform/system/files.h"
#include "platform/system/host_name.h"

namespace kav::app {

namespace fs = std::filesystem;

namespace {

// The whole file as UTF-8 text.
Result<std::string> read_utf8_file(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  if (!bytes) return bytes;
  if (!unicode::is_valid_utf8(*bytes)) return fail("not UTF-8");
  return bytes;
}

// Returns a view into the caller's text. Only slashes at the very end go: "a/ /" becomes "a/ ",
// because the space stops the loop.
std::string_view strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

void os_random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    panic("the operating system's random source failed");
  }
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0F]);
  }
  return out;
}

PersistedAgentConfig fresh_record(std::string_view configured_url,
                                  std::string_view configured_slug) {
  PersistedAgentConfig config;
  config.backend_url = std::string(configured_url);
  config.organization_slug = std::string(configured_slug);
  config.hardware_fingerprint = compute_hardware_fingerprint();
  return config;
}

}  // namespace

std::string configured_backend_url() {
  return env::non_blank("KAV_BACKEND_URL").value_or(build::default_backend_url);
}

std::string configured_organization_slug() {
  return env::non_blank("KAV_ORG_SLUG").value_or(build::default_org_slug);
}

fs::path agent_config_path() {
  return paths::roaming_data_dir() / "KavVoda" / "agent-config.json";
}

std::string normalize_backend_url(std::string_view url, std::string_view fallback) {
  std::string_view text = strip_trailing_slashes(unicode::trim_white_space(url));
  if (text.empty()) return std::string(strip_trailing_slashes(fallback));
  if (text.starts_with("https://") || text.starts_with("http://")) return std::string(text);
  if (text.starts_with("localhost") || text.starts_with("127.0.0.1")) {
    return "http://" + std::string(text);
  }
  return "https://" + std::string(text);
}

std::string agent_config_text(const PersistedAgentConfig& config) {
  json::Writer out(/*pretty=*/true);
  auto optional = [&out](std::string_view key, const std::optional<std::string>& value) {
    out.key(key);
    if (value) {
      out.string(*value);
    } else {
      out.null();
    }
  };
  out.begin_object();
  out.key("backend_url").string(config.backend_url);
  out.key("organization_slug").string(config.organization_slug);
  out.key("hardware_fingerprint").string(config.hardware_fingerprint);
  optional("kav_id", config.kav_id);
  optional("device_id", config.device_id);
  optional("device_token", config.device_token);
  out.end_object();
  return out.take();
}

Result<PersistedAgentConfig> parse_agent_config(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return fail(document.error());
  // The fields are fetched below by their position in this list: 0 to 2 are required, 3 to 5
  // optional. Reordering it without the pointer arrays would swap values.
  auto reader = json::RecordReader::open(
      *document, {"backend_url", "organization_slug", "hardware_fingerprint", "kav_id", "device_id",
                  "device_token"});
  if (!reader) return fail(reader.error());
  PersistedAgentConfig config;
  std::string* required[] = {&config.backend_url, &config.organization_slug,
                             &config.hardware_fingerprint};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = reader->required_string(i);
    if (!value) return fail(value.error());
    *required[i] = std::move(*value);
  }
  std::optional<std::string>* optional[] = {&config.kav_id, &config.device_id,
                                            &config.device_token};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = reader->optional_string(3 + i);
    if (!value) return fail(value.error());
    *optional[i] = std::move(*value);
  }
  return config;
}

Status save_agent_config(const PersistedAgentConfig& config) {
  return platform::replace_owner_only_file(agent_config_path(), agent_config_text(config));
}

// The parts are joined without separators, so changing their order or content gives a machine a
// different fingerprint.
std::string compute_hardware_fingerprint(const FingerprintSources& sources) {
  std::string input = platform::resolve_host_name(sources.hostname_file);
  input += build::os_name;
  input += build::arch_name;
  // A readable file decides the branch even when it is empty or blank; nothing random is added
  // then.
  if (auto machine_id = read_utf8_file(sources.machine_id_file)) {
    input += unicode::trim_white_space(*machine_id);
  } else {
    if (auto computer = env::unicode("COMPUTERNAME")) {
      input += *computer;
      if (auto processor = env::unicode("PROCESSOR_IDENTIFIER")) input += *processor;
    }
    // With a random part each computation differs, so the fingerprint stays stable only through
    // the saved file.
    std::array<std::uint8_t, 16> uuid{};
    if (sources.random_bytes) {
      sources.random_bytes(uuid);
    } else {
      os_random_bytes(uuid);
    }
    // Sets the version 4 and variant bits of a UUID: 0xFF becomes 0x4F here and 0xBF in byte 8.
    // The 16 raw bytes are hashed, not their text form.
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40);
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    input.append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    panic("SHA-256 is not available");
  }
  // The buffer has room for the largest digest, so it is cut to the 32 bytes written, giving 64
  // characters.
  return lower_hex(std::span<const unsigned char>(digest.data(), length));
}

PersistedAgentConfig load_agent_config(std::string_view configured_url,
                                       std::string_view configured_slug) {
  auto text = read_utf8_file(agent_config_path());
  auto stored = text ? parse_agent_config(*text) : fail(text.error());
  if (!stored) {
    // The save result is dropped: without a writable folder the agent still gets a usable record.
    PersistedAgentConfig fresh = fresh_record(configured_url, configured_slug);
    (void)save_agent_config(fresh);
    return fresh;
  }
  PersistedAgentConfig config = std::move(*stored);
  bool changed = false;
  // Counts bytes and does not check for hex: 15 are replaced, 16 are kept.
  if (config.hardware_fingerprint.size() < 16) {
    config.hardware_fingerprint = compute_hardware_fingerprint();
    changed = true;
  }
  // Runs before the development check, so that a stored development URL with a trailing slash is
  // recognised as well.
  std::string url = normalize_backend_url(config.backend_url, configured_url);
  if (url != config.backend_url) {
    config.backend_url = std::move(url);
    changed = true;
  }
  // A record left pointing at a local development backend goes back to the configured
  // one, unless that local backend is what is configured.
  if (config.backend_url == build::dev_backend_url && configured_url != build::dev_backend_url) {
    config.backend_url = std::string(configured_url);
    config.kav_id.reset();
    config.device_id.reset();
    config.device_token.reset();
    changed = true;
  }
  if (changed) (void)save_agent_config(config);
  return config;
}

}  // namespace kav::app
