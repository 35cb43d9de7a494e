/*
 * Finds the browser, Ghostscript and LibreOffice on Linux and hands the look-ups out as a
 * PdfPrograms. Nothing is cached: each look-up tests the file system, and those that use PATH read
 * it afresh. A missing program is an empty result, not an error.
 */
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "core/env.h"
#include "toolbox/pdf_programs.h"

namespace kav::toolbox {

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> path_folders() {
  std::vector<fs::path> folders;
  auto value = env::raw("PATH");
  if (!value) return folders;
  std::size_t start = 0;
  // The bound is <= so that an empty piece at the end is kept: "/a::/b:" gives "/a", "", "/b" and
  // "". The empty ones do no harm because find_in_folders skips them.
  while (start <= value->size()) {
    std::size_t end = value->find(':', start);
    if (end == std::string::npos) end = value->size();
    folders.emplace_back(value->substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::optional<fs::path> find_browser() {
  for (const char* candidate :
       {"/usr/bin/chromium", "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
        "/opt/google/chrome/chrome", "/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge",
        "/opt/microsoft/msedge/msedge"}) {
    // The first hit wins, so the list order is the order of preference.
    if (is_file(candidate)) return fs::path(candidate);
  }
  return std::nullopt;
}

std::optional<fs::path> find_ghostscript() {
  return find_in_folders(path_folders(), {"gs"});
}

std::optional<fs::path> find_libreoffice() {
  if (is_file("/usr/lib/libreoffice/program/soffice")) {
    return fs::path("/usr/lib/libreoffice/program/soffice");
  }
  // The vendor's own packages install under /opt/libreoffice<version>; the newest first.
  std::vector<fs::path> vendor;
  std::error_code ec;
  // If /opt is missing or cannot be read, ec ends the loop without an exception and the search
  // goes on to PATH.
  for (fs::directory_iterator it("/opt", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().native().starts_with("libreoffice")) vendor.push_back(it->path());
  }
  std::sort(vendor.rbegin(), vendor.rend());
  for (const auto& folder : vendor) {
    if (is_file(folder / "program" / "soffice")) return folder / "program" / "soffice";
  }
  return find_in_folders(path_folders(), {"soffice"});
}

std::optional<std::string> browser_refusal() {
  // The effective user counts, since the browser started from here inherits it.
  if (::geteuid() != 0) return std::nullopt;
  return "Web pages cannot be converted while Kav Connect runs as root, because the browser "
         "does not start as root; start Kav Connect as a normal user.";
}

}  // namespace

PdfPrograms system_pdf_programs() {
  return {find_browser, find_ghostscript, find_libreoffice, browser_refusal};
}

}  // namespace kav::toolbox
