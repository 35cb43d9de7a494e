/*
 * Reads the install roots and PATH from the Windows environment and passes them to the
 * find_windows_ functions, which hold the search rules. The environment is read again at each
 * look-up.
 */
#include <windows.h>

#include <cstdlib>
#include <string>

#include "toolbox/pdf_programs.h"

namespace kav::toolbox {

namespace {

namespace fs = std::filesystem;

std::optional<std::wstring> variable(const wchar_t* name) {
  // With no buffer the call returns the size including the closing null, but the second call
  // returns the length without it: "C:\a" gives 5, then 4. A second result of 5 or more means the
  // value grew in between, and it is dropped.
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD written = GetEnvironmentVariableW(name, value.data(), size);
  if (written >= size) return std::nullopt;
  value.resize(written);
  return value;
}

std::vector<fs::path> program_roots() {
  std::vector<fs::path> roots;
  for (const wchar_t* name : {L"ProgramFiles", L"ProgramFiles(x86)", L"LOCALAPPDATA"}) {
    // A variable that is not set adds no root.
    if (auto value = variable(name)) roots.emplace_back(*value);
  }
  return roots;
}

std::vector<fs::path> path_folders() {
  auto value = variable(L"PATH");
  if (!value) return {};
  auto text = fs::path(*value).u8string();
  return split_windows_path_list(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace

PdfPrograms system_pdf_programs() {
  return {
      [] { return find_windows_browser(program_roots()); },
      [] { return find_windows_ghostscript(path_folders(), program_roots()); },
      [] { return find_windows_libreoffice(program_roots(), path_folders()); },
      // An elevated browser prints as any other.
      [] { return std::optional<std::string>(); },
  };
}

}  // namespace kav::toolbox
