/*
 * Checks a proposed file name and base64 data, then stores the decoded bytes as a new file in the
 * given folder. The name and data checks come before the first change on disk, so a refused call
 * leaves nothing behind. After that, numbered names are tried in turn until one can be created.
 */
#include "toolbox/save_to_downloads.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/text/base64.h"
#include "core/text/unicode.h"
#include "platform/system/new_file.h"
#include "toolbox/path_text.h"

namespace kav::toolbox {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_name_length = 120;
// Counted before trimming and decoding; 400,000,000 characters decode to at most 300,000,000
// bytes.
constexpr std::size_t max_base64_length = 400'000'000;
constexpr std::string_view invalid_file = "invalid file";

constexpr std::array<std::string_view, 10> allowed_extensions = {
    "md", "pdf", "csv", "jpg", "png", "zip", "txt", "xlsx", "docx", "pptx"};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

// Path separators and ":" are not in the set, so an accepted name stays a single component inside
// the folder.
bool allowed_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '-' || c == '(' || c == ')';
}

// "Aux .md" gives the stem "aux " and, without its blank, a device name. "COM0.txt" and
// "LPT10.txt" pass: the digit must be 1 to 9 and the stem exactly four characters long.
bool is_device_name(std::string_view name) {
  std::string stem = lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool is_allowed_download_name(std::string_view name) {
  if (name.size() > max_name_length || name.empty() || name.front() == '.') return false;
  if (!std::all_of(name.begin(), name.end(), allowed_char)) return false;
  std::size_t dot = name.rfind('.');
  std::string extension = dot == std::string_view::npos ? "" : lower(name.substr(dot + 1));
  if (std::find(allowed_extensions.begin(), allowed_extensions.end(), extension) ==
      allowed_extensions.end()) {
    return false;
  }
  return !is_device_name(name);
}

// From n = 1 on the name must contain a dot, which is_allowed_download_name ensures through the
// extension. "archive.tar.zip" with n = 1 becomes "archive.tar (1).zip".
std::string numbered_name(std::string_view name, unsigned n) {
  if (n == 0) return std::string(name);
  std::size_t dot = name.rfind('.');
  return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
}

bool is_wa_spreadsheet_name(std::string_view name) {
  return name.ends_with(".xlsx") || name.ends_with(".csv");
}

Result<fs::path> save_file_to_downloads(std::string_view name, std::string_view base64,
                                        const std::optional<fs::path>& folder) {
  if (!is_allowed_download_name(name)) return fail(std::string(invalid_file));
  if (base64.size() > max_base64_length) return fail(std::string(invalid_file));
  auto bytes = base64::decode(unicode::trim_white_space(base64));
  if (!bytes) return fail(std::string(invalid_file));

  if (!folder) return fail("no Downloads folder: unknown path");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    return fail(fmt::format("cannot create {}: {}", path_text(*folder), os_error_text(ec)));
  }

  // Exclusive creation decides whether a name is free, so a file that appears between a
  // look and the write is never overwritten, and a link at the name is never followed.
  for (unsigned n = 0;; ++n) {
    fs::path target = *folder / numbered_name(name, n);
    auto written = platform::write_new_file(target, *bytes);
    if (!written) return fail("cannot save: " + written.error().text());
    // Another outcome without an error means that the name is taken, so the loop goes on with the
    // next number; real errors have already returned above.
    if (*written == platform::NewFile::written) return target;
  }
}

}  // namespace kav::toolbox
