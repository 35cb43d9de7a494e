#include "session/files/received_files.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"
#include "core/log.h"

namespace kav::session {

namespace {

constexpr std::string_view fallback_name = "received_file.bin";

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The components after a Windows path prefix: "C:", "\\server\share", "\\?\C:",
// "\\?\UNC\server\share", "\\.\device".
std::vector<std::string_view> components_after_prefix(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    auto parts = components(path);
    std::size_t prefix = 2;  // server and share, or "?" and the drive or device
    if (!parts.empty() && (parts[0] == "?" || parts[0] == ".") && parts.size() > 1 &&
        equals_ascii_nocase(parts[1], "UNC")) {
      prefix = 4;
    }
    parts.erase(parts.begin(),
                parts.begin() + static_cast<std::ptrdiff_t>(std::min(prefix, parts.size())));
    return parts;
  }
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return components(drive ? path.substr(2) : path);
}

bool is_reserved_device_name(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ascii_nocase(stem, device)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    return equals_ascii_nocase(stem.substr(0, 3), "COM") ||
           equals_ascii_nocase(stem.substr(0, 3), "LPT");
  }
  return false;
}

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

std::string os_error_text(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

}  // namespace

std::string clean_received_file_name(std::string_view offered, bool windows_names) {
  std::string_view last;
  for (std::string_view part : components_after_prefix(offered)) {
    if (part != ".") last = part;
  }
  std::string name(last.empty() || last == ".." ? fallback_name : last);
  for (char& c : name) {
    switch (c) {
      case '/':
      case '\\':
      case '*':
      case ':':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case '\0':
        c = '_';
        break;
      default:
        break;
    }
  }
  if (windows_names && is_reserved_device_name(name)) name.insert(0, "_");
  return name;
}

std::filesystem::path received_files_folder() {
  if (auto profile = env::raw("USERPROFILE")) {
    return std::filesystem::path(*profile) / "Downloads" / "KavConnect";
  }
  if (auto home = env::raw("HOME"))
    return std::filesystem::path(*home) / "Downloads" / "KavConnect";
  return std::filesystem::path(".") / "KavConnectDownloads";
}

Result<std::filesystem::path> save_received_file(std::string_view cleaned_name,
                                                 std::span<const std::uint8_t> bytes) {
  const std::filesystem::path folder = received_files_folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail(fmt::format("cannot create {}: {}", folder.string(), os_error_text(error)));

  const std::filesystem::path target =
      folder / std::filesystem::path(std::u8string(cleaned_name.begin(), cleaned_name.end()));
  std::random_device random;
  const std::filesystem::path part =
      folder / fmt::format(".kav-receiving-{:08x}{:08x}", random(), random());
  {
    errno = 0;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      out.close();
    }
    if (!out) {
      const int code = errno != 0 ? errno : EIO;
      std::filesystem::remove(part, error);
      return fail(fmt::format("cannot write {}: {}", target.string(), os_error_text(code)));
    }
  }
  std::filesystem::rename(part, target, error);
  if (error) {
    const std::string text = os_error_text(error);
    std::filesystem::remove(part, error);
    return fail(fmt::format("cannot write {}: {}", target.string(), text));
  }
  log::get("kav_voda_agent::webrtc_peer")
      ->info("Saved verified file transfer to {}", target.string());
  return target;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool digests_match(std::string_view computed, std::string_view expected) {
  return equals_ascii_nocase(computed, expected);
}

}  // namespace kav::session
