// Peak memory of a PDF conversion command: ghostscript_pdf with a 120 MB input, run through
// its command row as the page calls it, against a stand-in Ghostscript that writes a small
// PDF. The call's arguments exist before the command runs and are not counted; the command
// itself should add about one copy of the base64 text (taken from the arguments) plus the
// decoded bytes, not a multiple of them.
//
//   build/release/bench/pdf_memory_bench [decoded megabytes]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/dispatch.h"
#include "core/async/runtime.h"
#include "core/text/base64.h"
#include "core/text/json.h"
#include "toolbox/toolbox_commands.h"

namespace {

namespace fs = std::filesystem;

// A /proc/self/status figure in KiB.
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key))
      return std::strtol(line.c_str() + std::string_view(key).size(), nullptr, 10);
  }
  return -1;
}

// Lets the peak start again from what is resident now.
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

std::string input_base64(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t word = random();
    for (int k = 0; k < 8; ++k) data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return kav::base64::encode(data);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 120;
  const std::size_t decoded = megabytes * 1000 * 1000;

  const fs::path folder =
      fs::temp_directory_path() / ("kav-pdf-memory-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path gs = folder / "gs";
  std::ofstream(gs) << "#!/bin/sh\n"
                       "for a; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; esac; done\n"
                       "printf '%%PDF-1.4\\n%%%%EOF\\n' > \"$out\"\n";
  fs::permissions(gs, fs::perms::owner_all);

  kav::toolbox::ToolboxServices services = kav::toolbox::default_toolbox_services();
  services.pdf_programs.ghostscript = [gs] { return std::optional(gs); };
  services.pdf.temp_folder = folder / "work";
  kav::app::CommandTable table;
  kav::toolbox::add_toolbox_command_rows(table, services);
  const kav::app::CommandRow* row = table.select("ghostscript_pdf");

  std::size_t text_size = 0;
  std::optional<kav::json::Value> args;
  {
    std::string text = input_base64(decoded);
    text_size = text.size();
    auto parsed = kav::json::parse(R"({"data":")" + text + R"(","mode":"repair"})");
    if (!parsed) return 1;
    args = std::move(*parsed);
  }
  kav::app::CommandCall call("ghostscript_pdf", std::move(*args), {}, {});
  (void)kav::runtime();  // its threads exist before the measurement

  reset_peak();
  const long before = status_kib("VmRSS:");
  auto answer = boost::asio::co_spawn(kav::runtime().get_executor(), row->task_body(call),
                                      boost::asio::use_future)
                    .get();
  const long peak = status_kib("VmHWM:");
  fs::remove_all(folder);

  const double added_mb = static_cast<double>(peak - before) * 1024 / 1e6;
  const double expected_mb = static_cast<double>(decoded + text_size) / 1e6;
  std::printf("answer: %s\n",
              answer.kind == kav::platform::Answer::Kind::json ? "a PDF" : answer.text.c_str());
  std::printf("input %.0f MB decoded, %.0f MB base64\n", static_cast<double>(decoded) / 1e6,
              static_cast<double>(text_size) / 1e6);
  std::printf(
      "peak added by the command %.0f MB; decoded + base64 %.0f MB; ratio %.2f (target "
      "about 1)\n",
      added_mb, expected_mb, added_mb / expected_mb);
  return 0;
}
