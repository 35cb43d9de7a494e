#include "session/files/received_files.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <new>
#include <random>
#include <system_error>
#include <utility>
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

// Windows opens a device instead of a file for these stems, whatever extension follows
// and whatever blanks end the stem ("CON .txt" is CON). COM and LPT take the digits 1-9
// and the superscripts one, two and three.
bool is_reserved_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (equals_ascii_nocase(stem, device)) return true;
  }
  if (stem.size() < 4 || (!equals_ascii_nocase(stem.substr(0, 3), "COM") &&
                          !equals_ascii_nocase(stem.substr(0, 3), "LPT"))) {
    return false;
  }
  const std::string_view digit = stem.substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" ||
         digit == "\u00b2" || digit == "\u00b3";
}

// The length of an invisible character that must not reach a shown or logged name at
// `at`: a C0 control, or a bidirectional embedding, override or isolate (U+202A-U+202E,
// U+2066-U+2069), which would make "a<RLO>txt.exe" read as "aexe.txt". 0 for any other.
std::size_t invisible_control_length(std::string_view name, std::size_t at) {
  const auto c = static_cast<unsigned char>(name[at]);
  if (c < 0x20) return 1;
  if (c != 0xe2 || at + 2 >= name.size()) return 0;
  const auto second = static_cast<unsigned char>(name[at + 1]);
  const auto third = static_cast<unsigned char>(name[at + 2]);
  if (second == 0x80 && third >= 0xaa && third <= 0xae) return 3;
  if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;
  return 0;
}

// The bytes of the character that starts at `at` (a stray byte counts as one character)
// and the units a file system counts for it: its bytes, or its UTF-16 units on Windows.
struct Character {
  std::size_t bytes;
  std::size_t units;
};

Character character_at(std::string_view name, std::size_t at, bool windows_names) {
  const auto lead = static_cast<unsigned char>(name[at]);
  std::size_t bytes = 1;
  if (lead >= 0xf0 && lead <= 0xf7) {
    bytes = 4;
  } else if (lead >= 0xe0) {
    bytes = 3;
  } else if (lead >= 0xc0) {
    bytes = 2;
  }
  bytes = std::min(bytes, name.size() - at);
  for (std::size_t i = 1; i < bytes; ++i) {
    if ((static_cast<unsigned char>(name[at + i]) & 0xc0) != 0x80) bytes = i;
  }
  if (!windows_names) return {bytes, bytes};
  return {bytes, bytes == 4 ? 2U : 1U};
}

std::size_t units_of(std::string_view name, bool windows_names) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < name.size();) {
    const Character c = character_at(name, at, windows_names);
    units += c.units;
    at += c.bytes;
  }
  return units;
}

// The longest start of `text` within `units`, ending at a character boundary.
std::string_view cut_to_units(std::string_view text, std::size_t units, bool windows_names) {
  std::size_t at = 0;
  for (std::size_t used = 0; at < text.size();) {
    const Character c = character_at(text, at, windows_names);
    if (used + c.units > units) break;
    used += c.units;
    at += c.bytes;
  }
  return text.substr(0, at);
}

std::string fit_file_name(const std::string& name, bool windows_names) {
  if (units_of(name, windows_names) <= max_file_name_units) return name;
  std::string_view stem = name;
  std::string_view extension;
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    const std::string_view after = std::string_view(name).substr(dot);
    if (units_of(after, windows_names) <= max_kept_extension_units) {
      stem = std::string_view(name).substr(0, dot);
      extension = after;
    }
  }
  const std::size_t room = max_file_name_units - units_of(extension, windows_names);
  return std::string(cut_to_units(stem, room, windows_names)) + std::string(extension);
}

void drop_trailing_dots_and_blanks(std::string& name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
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
  if (last.empty() || last == "..") last = fallback_name;
  std::string name;
  name.reserve(last.size());
  for (std::size_t i = 0; i < last.size();) {
    if (const std::size_t control = invisible_control_length(last, i)) {
      name += '_';
      i += control;
      continue;
    }
    const char c = last[i++];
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
        name += '_';
        break;
      default:
        name += c;
        break;
    }
  }
  if (equals_ascii_nocase(std::string_view(name).substr(0, receiving_file_prefix.size()),
                          receiving_file_prefix)) {
    name.insert(0, "_");
  }
  if (windows_names) {
    // Windows drops trailing dots and blanks when it creates a file: name it as it will be.
    drop_trailing_dots_and_blanks(name);
    if (name.empty()) name = fallback_name;
    if (is_reserved_device_name(name)) name.insert(0, "_");
  }
  name = fit_file_name(name, windows_names);
  if (windows_names) {
    // The cut may end the stem in blanks: then the name Windows keeps is shorter still, and
    // may be a device's ("CON" and blanks), so the checks run again on what it keeps.
    drop_trailing_dots_and_blanks(name);
    if (name.empty()) name = fallback_name;
    if (is_reserved_device_name(name)) name = fit_file_name("_" + name, true);
  }
  return name;
}

bool is_receiving_file_name(std::string_view name) {
  if (!name.starts_with(receiving_file_prefix)) return false;
  const std::string_view digits = name.substr(receiving_file_prefix.size());
  return digits.size() == 16 && std::ranges::all_of(digits, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void remove_leftover_receiving_files() {
  const std::filesystem::path folder = received_files_folder();
  auto removed = platform::remove_leftover_spool_files(folder, is_receiving_file_name);
  auto log = log::get("kav_voda_agent::webrtc_peer");
  if (!removed) {
    log->warn("Could not look for unfinished received files in {}: {}", folder.string(),
              removed.error().long_form());
  } else if (*removed > 0) {
    log->info("Removed {} unfinished received file(s) that an earlier run left in {}", *removed,
              folder.string());
  }
}

std::filesystem::path received_files_folder() {
  if (auto profile = env::raw("USERPROFILE")) {
    return std::filesystem::path(*profile) / "Downloads" / "KavConnect";
  }
  if (auto home = env::raw("HOME"))
    return std::filesystem::path(*home) / "Downloads" / "KavConnect";
  return std::filesystem::path(".") / "KavConnectDownloads";
}

Result<PartFile> PartFile::create(std::string_view cleaned_name, platform::SpoolFiles& registry) {
  const std::filesystem::path folder = received_files_folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail(fmt::format("cannot create {}: {}", folder.string(), os_error_text(error)));
  std::filesystem::path target =
      folder / std::filesystem::path(std::u8string(cleaned_name.begin(), cleaned_name.end()));
  // A name that is taken (by anything: a file, a link, a folder) is left alone and another
  // drawn; 64 random bits make a second draw rare already.
  std::random_device random;
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name =
        fmt::format("{}{:08x}{:08x}", receiving_file_prefix, random(), random());
    auto made = platform::SpoolFile::create(folder, name, registry);
    if (!made) {
      return fail(fmt::format("cannot write {}: {}", target.string(), made.error().long_form()));
    }
    if (*made) return PartFile(std::move(target), std::move(**made));
  }
  return fail(fmt::format("cannot write {}: no free name for its work file", target.string()));
}

Error PartFile::write_error(const Error& cause) const {
  return Error(fmt::format("cannot write {}: {}", target_.string(), cause.long_form()));
}

Result<void> PartFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (auto written = spool_.write_at(offset, bytes); !written) {
    return fail(write_error(written.error()));
  }
  return {};
}

Result<std::size_t> PartFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  auto read = spool_.read_at(offset, out);
  if (!read) return fail(write_error(read.error()));
  return *read;
}

Result<void> PartFile::resize(std::uint64_t size) {
  if (auto resized = spool_.resize(size); !resized) return fail(write_error(resized.error()));
  return {};
}

Result<std::filesystem::path> PartFile::commit() {
  const std::u8string name = target_.filename().u8string();
  if (auto committed =
          spool_.commit(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
      !committed) {
    return fail(write_error(committed.error()));
  }
  log::get("kav_voda_agent::webrtc_peer")
      ->info("Saved verified file transfer to {}", target_.string());
  return target_;
}

void Sha256::Free::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += hex_digits[digest[i] >> 4];
    hex += hex_digits[digest[i] & 0xf];
  }
  return hex;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

bool digests_match(std::string_view computed, std::string_view expected) {
  return equals_ascii_nocase(computed, expected);
}

}  // namespace kav::session
