// Peak memory of a PDF conversion command: ghostscript_pdf with a 90 MB file (120 MB of
// base64), from the page's raw bridge message through the path the window takes (the
// bridge's reading of the message, the dispatcher, the command row, the blocking job)
// against a stand-in Ghostscript that writes a small PDF. The raw message exists before and
// is not counted; what the path adds should stay within 1.1 x (the base64 text + the decoded
// bytes): the parsed text once, moved from the message to the job, and the decoded file.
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

#include <future>

#include "app/dispatch.h"
#include "core/async/runtime.h"
#include "core/text/base64.h"
#include "platform/webview/bridge_message.h"
#include "process_memory.h"
#include "toolbox/toolbox_commands.h"

namespace {

using kav::bench::reset_peak;
using kav::bench::status_kib;

namespace fs = std::filesystem;

std::string input_base64(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t word = random();
    for (int k = 0; k < 8; ++k) data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return kav::base64::encode(data);
}

// Where the command's answer arrives, as the window's reply would.
class AnswerWaiter final : public kav::platform::AnswerSink {
 public:
  void deliver(kav::platform::Answer answer) override { promise_.set_value(std::move(answer)); }
  std::future<kav::platform::Answer> future() { return promise_.get_future(); }

 private:
  std::promise<kav::platform::Answer> promise_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 90;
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

  std::size_t text_size = 0;
  std::string message;
  {
    std::string text = input_base64(decoded);
    text_size = text.size();
    message = R"({"cmd":"ghostscript_pdf","args":{"data":")" + text + R"(","mode":"repair"}})";
  }
  (void)kav::runtime();  // its threads exist before the measurement

  reset_peak();
  const long before = status_kib("VmRSS");
  auto read = kav::platform::read_bridge_message(message);
  if (!read) return 1;
  auto waiter = std::make_shared<AnswerWaiter>();
  auto answered = waiter->future();
  kav::platform::UiCall call{
      std::move(read->command), std::move(read->args), {}, kav::platform::Responder(waiter)};
  if (!kav::app::handle_ui_command(table, call, {})) return 1;
  const kav::platform::Answer answer = answered.get();
  const long peak = status_kib("VmHWM");
  fs::remove_all(folder);

  const double added_mb = static_cast<double>(peak - before) * 1024 / 1e6;
  const double expected_mb = static_cast<double>(decoded + text_size) / 1e6;
  std::printf("answer: %s\n",
              answer.kind == kav::platform::Answer::Kind::json ? "a PDF" : answer.text.c_str());
  std::printf("input %.0f MB decoded, %.0f MB base64\n", static_cast<double>(decoded) / 1e6,
              static_cast<double>(text_size) / 1e6);
  std::printf(
      "peak added from the raw message on %.0f MB; decoded + base64 %.0f MB; ratio %.2f "
      "(target <= 1.1)\n",
      added_mb, expected_mb, added_mb / expected_mb);
  return 0;
}
