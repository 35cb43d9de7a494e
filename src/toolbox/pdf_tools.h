#pragma once

// PDF conversions through programs already installed on the PC: a web page printed by a
// headless browser, a PDF rewritten by Ghostscript under a preset, an office document
// converted by LibreOffice. Files travel as base64 text. Each conversion runs in a work
// folder of its own that is removed afterwards, whatever the outcome. The conversions block
// (they wait for the outside program): they run as jobs of the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/process/process_runner.h"
#include "toolbox/pdf_programs.h"

namespace kav::toolbox {

struct PdfToolSettings {
  std::chrono::milliseconds browser_timeout = std::chrono::seconds(90);
  std::chrono::milliseconds ghostscript_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds libreoffice_timeout = std::chrono::seconds(180);
  // Where work folders are made; empty: the system's temporary folder.
  std::filesystem::path temp_folder;
};

// {"libreOffice":..,"ghostscript":..,"browser":..}, looked up in that order.
std::string pdf_capabilities_json(const PdfPrograms& programs);

// The page address as the browser gets it: trimmed, parsed, http or https only, in the
// parser's normal form.
Result<std::string> page_url(std::string_view url);

// The blocking jobs. Each answers the produced PDF in base64 or the error text.
Result<std::string> html_to_pdf(const PdfPrograms& programs, const std::string& normalized_url,
                                bool landscape, const PdfToolSettings& settings);
// The input text is taken over and released once decoded.
Result<std::string> ghostscript_pdf(const PdfPrograms& programs, std::string data,
                                    std::string_view mode, const PdfToolSettings& settings);
Result<std::string> office_to_pdf(const PdfPrograms& programs, std::string data,
                                  std::string_view name, const PdfToolSettings& settings);

// The pieces, for tests.
Result<std::vector<std::uint8_t>> decode_tool_input(std::string_view text);
// The lower-cased extension of the name's last component ("/" and "\" both separate), or
// empty when there is none.
std::string office_extension(std::string_view name);
bool is_office_extension(std::string_view extension);
// Ghostscript's arguments for a preset; none for an unknown mode.
std::optional<std::vector<std::string>> ghostscript_preset(std::string_view mode);
// The last three standard-error lines joined by blanks ("" for text that is not UTF-8).
std::string stderr_summary(std::string_view err);
// A folder's file URL with a trailing "/" (drive-letter form on Windows); none for a
// relative path.
std::optional<std::string> folder_file_url(const std::filesystem::path& folder);
// Runs a prepared command under the tools' rules and texts.
Status run_tool_with_timeout(const process::Command& command, std::chrono::milliseconds timeout,
                             std::string_view label);

}  // namespace kav::toolbox
