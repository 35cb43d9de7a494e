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
#include "toolbox/whatsapp_host.h"

namespace kav::toolbox {

struct ToolboxServices {
  // Where save_to_downloads and wa_save_file write; the system's Downloads folder.
  std::function<std::optional<std::filesystem::path>()> downloads_folder;
  PdfPrograms pdf_programs;
  PdfToolSettings pdf;
  SpeedTestSettings speed_test;
  TranslationSettings translation;
  // The WhatsApp host's services for the application a call came from.
  std::function<WaHostServices(const platform::AppHandle&)> wa_host;
};

ToolboxServices default_toolbox_services();

// The test facility of "--automation" runs: the default services, with the speed-test and
// translation services at KAV_E2E_SPEEDTEST_URL and KAV_E2E_TRANSLATE_URL when set, and the
// certificates of the PEM file KAV_E2E_ROOTS trusted besides the built-in roots.
ToolboxServices automation_toolbox_services();

void add_toolbox_command_rows(app::CommandTable& table,
                              ToolboxServices services = default_toolbox_services());

}  // namespace kav::toolbox
