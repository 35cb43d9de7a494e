#include "session/files/received_files.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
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
  if (windows_names) {
    // Windows drops trailing dots and blanks when it creates a file: name it as it will be.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty()) name = fallback_name;
    if (is_reserved_device_name(name)) name.insert(0, "_");
  }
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

PartFile::PartFile(std::filesystem::path target, std::filesystem::path part, std::fstream out)
    : target_(std::move(target)), part_(std::move(part)), out_(std::move(out)) {}

PartFile::PartFile(PartFile&& other) noexcept
    : target_(std::move(other.target_)),
      part_(std::exchange(other.part_, {})),
      out_(std::move(other.out_)) {}

PartFile::~PartFile() {
  if (part_.empty()) return;
  out_.close();
  std::error_code ignored;
  std::filesystem::remove(part_, ignored);
}

Result<PartFile> PartFile::create(std::string_view cleaned_name) {
  const std::filesystem::path folder = received_files_folder();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return fail(fmt::format("cannot create {}: {}", folder.string(), os_error_text(error)));
  std::filesystem::path target =
      folder / std::filesystem::path(std::u8string(cleaned_name.begin(), cleaned_name.end()));
  std::random_device random;
  std::filesystem::path part =
      folder / fmt::format(".kav-receiving-{:08x}{:08x}", random(), random());
  errno = 0;
  std::fstream out(part, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!out) {
    const int code = errno != 0 ? errno : EIO;
    std::filesystem::remove(part, error);
    return fail(fmt::format("cannot write {}: {}", target.string(), os_error_text(code)));
  }
  return PartFile(std::move(target), std::move(part), std::move(out));
}

Error PartFile::write_error(int code) const {
  return Error(fmt::format("cannot write {}: {}", target_.string(), os_error_text(code)));
}

Result<void> PartFile::write(std::span<const std::uint8_t> bytes) {
  errno = 0;
  out_.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!out_) return fail(write_error(errno != 0 ? errno : EIO));
  return {};
}

Result<void> PartFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  errno = 0;
  out_.seekp(static_cast<std::streamoff>(offset));
  return write(bytes);
}

Result<void> PartFile::rewind(std::uint64_t size, Sha256& digest) {
  errno = 0;
  if (!out_.flush()) return fail(write_error(errno != 0 ? errno : EIO));
  std::error_code error;
  std::filesystem::resize_file(part_, size, error);
  if (error) return fail(write_error(error.value()));
  out_.seekg(0);
  std::vector<std::uint8_t> block(64 * 1024);
  for (std::uint64_t left = size; left > 0 && out_;) {
    const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
    out_.read(reinterpret_cast<char*>(block.data()), n);
    digest.update(std::span(block).first(static_cast<std::size_t>(out_.gcount())));
    left -= static_cast<std::uint64_t>(out_.gcount());
  }
  out_.seekp(static_cast<std::streamoff>(size));
  if (!out_) return fail(write_error(errno != 0 ? errno : EIO));
  return {};
}

Result<std::filesystem::path> PartFile::commit() {
  errno = 0;
  out_.close();
  if (!out_) return fail(write_error(errno != 0 ? errno : EIO));
  std::error_code error;
  std::filesystem::rename(part_, target_, error);
  if (error)
    return fail(fmt::format("cannot write {}: {}", target_.string(), os_error_text(error)));
  part_.clear();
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
