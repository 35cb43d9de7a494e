#pragma once

// The toolbox's rows of the UI command table.

#include <filesystem>
#include <functional>
#include <optional>

#include "app/dispatch.h"
#include "toolbox/pdf_programs.h"
#include "toolbox/pdf_tools.h"
#include "toolbox/speedtest.h"
#include "toolbox/translation.h"

namespace kav::toolbox {

struct ToolboxServices {
  // Where save_to_downloads and wa_save_file write; the system's Downloads folder.
  std::function<std::optional<std::filesystem::path>()> downloads_folder;
  PdfPrograms pdf_programs;
  PdfToolSettings pdf;
  SpeedTestSettings speed_test;
  TranslationSettings translation;
};

ToolboxServices default_toolbox_services();

void add_toolbox_command_rows(app::CommandTable& table,
                              ToolboxServices services = default_toolbox_services());

}  // namespace kav::toolbox
