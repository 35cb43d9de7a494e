/*
 * Picks program files out of folder lists that the caller supplies, answering no path when nothing
 * fits. Each look-up joins a folder with fixed names and takes the first candidate that is_file
 * accepts, so the order of the lists is the order of preference. The Ghostscript and LibreOffice
 * searches share find_in_folders for their PATH part and differ in whether PATH or the install
 * roots come first.
 */
#include "toolbox/pdf_programs.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace kav::toolbox {

namespace fs = std::filesystem;

namespace {

// The char8_t string makes std::filesystem read the bytes as UTF-8; on Windows a plain char string
// would be read in the system's code page.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

bool is_file(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::vector<fs::path> split_windows_path_list(std::string_view value) {
  std::vector<fs::path> folders;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      folders.push_back(utf8_path(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last folder has no ";" after it, so it is added here, even when empty: "" gives one empty
  // folder, which find_in_folders later skips.
  folders.push_back(utf8_path(current));
  return folders;
}

std::optional<fs::path> find_in_folders(const std::vector<fs::path>& folders,
                                        std::initializer_list<std::string_view> names) {
  for (const auto& folder : folders) {
    if (folder.empty() || !folder.is_absolute()) continue;
    for (std::string_view name : names) {
      fs::path candidate = folder / utf8_path(name);
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_windows_browser(const std::vector<fs::path>& roots) {
  for (const auto& root : roots) {
    for (fs::path candidate : {root / "Microsoft" / "Edge" / "Application" / "msedge.exe",
                               root / "Google" / "Chrome" / "Application" / "chrome.exe"}) {
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> find_windows_ghostscript(const std::vector<fs::path>& path_folders,
                                                 const std::vector<fs::path>& roots) {
  if (auto found = find_in_folders(path_folders, {"gswin64c.exe", "gswin32c.exe"})) return found;
  std::vector<fs::path> entries;
  for (const auto& root : roots) {
    std::error_code ec;
    fs::directory_iterator it(root / "gs", ec);
    // A root without a readable gs folder is passed over, and the other roots still count.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      entries.push_back(it->path());
    }
  }
  // Text order, component by component, as the folders were always ranked: gs9.56.1
  // comes after gs10.02.1, so it is tried first.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    // Whole paths are compared, so with several roots the root's own text decides before the
    // version folder's name does.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
  });
  // Walks from the greatest path down; a folder without the program in its bin gives way to the
  // next one.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    fs::path candidate = *it / "bin" / "gswin64c.exe";
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_windows_libreoffice(const std::vector<fs::path>& roots,
                                                 const std::vector<fs::path>& path_folders) {
  for (const auto& root : roots) {
    fs::path candidate = root / "LibreOffice" / "program" / "soffice.exe";
    if (is_file(candidate)) return candidate;
  }
  return find_in_folders(path_folders, {"soffice.exe"});
}

}  // namespace kav::toolbox
