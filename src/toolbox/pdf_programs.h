#pragma once

// Where the PDF tools' outside programs are. Each command looks them up again, so a
// program installed while the agent runs is found at the next call.
//
// Windows: the browser (Edge, then Chrome) only in the install roots ProgramFiles,
// ProgramFiles(x86) and LOCALAPPDATA, never on PATH; Ghostscript's console program on PATH
// first, then in the roots' gs folders; LibreOffice in the roots first, then on PATH.
// Linux keeps that shape with this platform's places: the browser at fixed install paths,
// `gs` on PATH, `soffice` in its install folders first, then on PATH.

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kav::toolbox {

using ProgramLookup = std::function<std::optional<std::filesystem::path>()>;

struct PdfPrograms {
  ProgramLookup browser;
  ProgramLookup ghostscript;
  ProgramLookup libreoffice;
  // Why the browser found cannot print for this process, or none (also when unset). Linux:
  // Chromium and its kin refuse to start as root unless their sandbox is switched off,
  // which the agent never does.
  std::function<std::optional<std::string>()> browser_refusal;
};

// This platform's look-ups.
PdfPrograms system_pdf_programs();

// The Windows rules, written over given folders so that they can be tried on made-up trees.

// A PATH value split the way Windows does: ";" between folders, double quotes removed,
// a ";" inside quotes kept.
std::vector<std::filesystem::path> split_windows_path_list(std::string_view value);

// The first folder/name (folders in order, names in order per folder) that is a file
// (its metadata readable through links, not a folder). Empty and relative folders are
// skipped: they would mean the working folder, where anything may have been planted.
std::optional<std::filesystem::path> find_in_folders(
    const std::vector<std::filesystem::path>& folders,
    std::initializer_list<std::string_view> names);

std::optional<std::filesystem::path> find_windows_browser(
    const std::vector<std::filesystem::path>& roots);
std::optional<std::filesystem::path> find_windows_ghostscript(
    const std::vector<std::filesystem::path>& path_folders,
    const std::vector<std::filesystem::path>& roots);
std::optional<std::filesystem::path> find_windows_libreoffice(
    const std::vector<std::filesystem::path>& roots,
    const std::vector<std::filesystem::path>& path_folders);

bool is_file(const std::filesystem::path& path);

}  // namespace kav::toolbox
