/*
 * Checks the conversions both through the programs installed on the test machine and through small
 * shell scripts that act out one behaviour each, such as hanging, flooding standard error or
 * writing a seven-byte file. The fixture gives its tests their own temporary folders and points
 * the settings at one of them. Lookups built by the helpers go into a PdfPrograms, and the
 * conversion called with it answers base64 or an error text that is compared word for word.
 * Afterwards the temporary folder is checked for leftovers. The last test drives the same jobs
 * through the command table.
 */
#include "toolbox/pdf_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/text/base64.h"
#include "support/command_shell_testing.h"
#include "support/env_testing.h"
#include "support/temp_dir_testing.h"
#include "toolbox/toolbox_commands.h"

namespace kav::toolbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path testdata = fs::path(KAV_SOURCE_DIR_PATH) / "src" / "toolbox" / "testdata";

std::string sample_base64(const char* name) {
  return base64::encode(kav::testing::read_file(testdata / name));
}

// Text that does not decode gives an empty string instead of reading a result that holds no bytes,
// so a caller's "%PDF-" check simply fails.
std::string decoded(const std::string& text) {
  auto bytes = base64::decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// The lambda keeps its own copy of the path, because the lookup is called after this function has
// returned. PdfPrograms takes its lookups in the order browser, Ghostscript, LibreOffice.
ProgramLookup at(fs::path path) {
  return [path] { return std::optional(path); };
}
ProgramLookup nowhere() {
  return [] { return std::optional<fs::path>(); };
}

// An executable shell script in `dir`.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path path = dir / name;
  kav::testing::write_file(path, "#!/bin/sh\n" + body);
  // Without the execute permission the script could not be started as a program.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Only work folders of the conversions ever appear in a test's temporary folder, and they
// must all be gone when a conversion has answered.
bool no_work_folders_left(const fs::path& temp) {
  // is_empty throws for a path that does not exist, so a test whose conversion may stop before
  // making a work folder asks fs::exists first.
  return fs::is_empty(temp);
}

// One page over plain HTTP on loopback, for the browser to print.
class PageServer {
 public:
  // The zeroed address leaves port 0, which lets the system pick a free port; getsockname then
  // reads back which one, for url(). The thread starts last, when the socket already listens, so a
  // browser that connects early waits in the queue instead of being refused.
  PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag comes first, or join would wait for good; the socket is closed last, so the thread
  // never polls a descriptor that is gone.
  ~PageServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }
  int requests() const { return requests_; }

 private:
  // Serves one client at a time with the same page, whatever path was asked for, so extra requests
  // by the browser are counted as well.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A bare accept4 could block forever and the destructor's join with it; waiting at most 50
      // ms brings the loop back to stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buffer[4096];
      // The blank line that ends the headers can be split across two reads, so the search covers
      // the whole text gathered so far. A client that closes early also ends the loop, and is
      // still counted and answered.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      ++requests_;
      const std::string body = "<html><body><h1>Kav page</h1></body></html>";
      const std::string response =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      [[maybe_unused]] ssize_t sent = ::write(client, response.data(), response.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by one thread and read by another while serve() runs: the destructor sets stop_, and
  // the test reads requests_.
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

class PdfToolsTest : public ::testing::Test {
 protected:
  // The folder "tmp" does not exist yet; the conversions make it. Being a folder below temp, it
  // stays apart from the files that tests put straight into temp, such as a pid file, which would
  // otherwise look like leftovers.
  PdfToolsTest() { settings.temp_folder = temp.path() / "tmp"; }

  kav::testing::TempDir temp;
  kav::testing::TempDir bin;
  PdfToolSettings settings;
};

TEST_F(PdfToolsTest, TheBrowserPrintsALocalPage) {
  auto browser = system_pdf_programs().browser();
  ASSERT_TRUE(browser.has_value()) << "scripts/install-deps installs chromium";
  // Chromium refuses to run as root without its sandbox switched off, and the agent then
  // refuses to start it (below); the test machine may run as root, so the test switches
  // the sandbox off itself.
  fs::path wrapper =
      script(bin.path(), "browser",
             "if [ \"$(id -u)\" = 0 ]; then exec " + browser->string() +
                 " --no-sandbox \"$@\"; fi\nexec " + browser->string() + " \"$@\"\n");
  PageServer server;
  // html_to_pdf expects an address already in normal form, so it goes through page_url first; the
  // blanks around it must be trimmed on the way.
  auto url = page_url("  " + server.url() + " ");
  ASSERT_TRUE(url.has_value());
  PdfPrograms programs{at(wrapper), nowhere(), nowhere()};
  auto pdf = html_to_pdf(programs, *url, true, settings);
  ASSERT_TRUE(pdf.has_value()) << pdf.error().text();
  EXPECT_TRUE(decoded(*pdf).starts_with("%PDF-"));
  // A browser can also print its own error page as a valid PDF, so the request count is what shows
  // that the page was really fetched.
  EXPECT_GE(server.requests(), 1);
  EXPECT_TRUE(no_work_folders_left(settings.temp_folder));
}

// Run as root, the agent answers why instead of the browser's own complaint; it never
// switches the browser's sandbox off.
TEST_F(PdfToolsTest, AsRootTheBrowserIsNotStartedAndTheAnswerSaysWhy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The fake browser does nothing but create this file, so its absence proves that the browser was
  // not started.
  const fs::path started = temp.path() / "started";
  PdfPrograms programs = system_pdf_programs();
  programs.browser = at(script(bin.path(), "browser", "touch " + started.string() + "\n"));
  auto pdf = html_to_pdf(programs, "http://127.0.0.1:9/", false, settings);
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error().text(),
            "Web pages cannot be converted while Kav Connect runs as root, because the browser "
            "does not start as root; start Kav Connect as a normal user.");
  EXPECT_FALSE(fs::exists(started));
  // The refusal may come before the temporary folder is made, and the first half of the condition
  // keeps is_empty away from a missing path.
  EXPECT_TRUE(!fs::exists(settings.temp_folder) || no_work_folders_left(settings.temp_folder));
}

TEST_F(PdfToolsTest, GhostscriptRewritesAPdfInEveryMode) {
  PdfPrograms programs = system_pdf_programs();
  ASSERT_TRUE(programs.ghostscript().has_value()) << "scripts/install-deps installs ghostscript";
  const std::string input = sample_base64("sample.pdf");
  for (const char* mode :
       {"pdfa", "repair", "compress-low", "compress-recommended", "compress-extreme"}) {
    // The data parameter is taken by value, so each call consumes a copy and the input stays whole
    // for the next mode.
    auto pdf = ghostscript_pdf(programs, input, mode, settings);
    ASSERT_TRUE(pdf.has_value()) << mode << ": " << pdf.error().text();
    EXPECT_TRUE(decoded(*pdf).starts_with("%PDF-")) << mode;
  }
  EXPECT_TRUE(no_work_folders_left(settings.temp_folder));

  // A temporary folder whose path holds what Ghostscript would read as page formats.
  const fs::path percent = temp.path() / "a%d %s%%b";
  fs::create_directories(percent);
  env::ScopedEnv tmpdir;
  // The default settings used below leave temp_folder empty, which means the system's temporary
  // folder, and TMPDIR moves that to the awkward path.
  tmpdir.set("TMPDIR", percent.string());
  for (const char* mode : {"pdfa", "compress-extreme"}) {
    auto pdf = ghostscript_pdf(programs, input, mode, PdfToolSettings{});
    ASSERT_TRUE(pdf.has_value()) << mode << ": " << pdf.error().text();
    EXPECT_TRUE(decoded(*pdf).starts_with("%PDF-")) << mode;
  }
  EXPECT_TRUE(no_work_folders_left(percent));
}

TEST_F(PdfToolsTest, LibreOfficeConvertsWriterDocuments) {
  PdfPrograms programs = system_pdf_programs();
  ASSERT_TRUE(programs.libreoffice().has_value()) << "scripts/install-deps installs LibreOffice";
  // The sample's own file name is not passed on; the type comes from the second name of each pair.
  // "Letter.DOCX" needs lower-casing to count as docx, and "notes.v2.odt" must be split at its
  // last dot.
  for (auto [file, name] :
       {std::pair{"sample.docx", "Letter.DOCX"}, std::pair{"sample.odt", "notes.v2.odt"}}) {
    auto pdf = office_to_pdf(programs, sample_base64(file), name, settings);
    ASSERT_TRUE(pdf.has_value()) << name << ": " << pdf.error().text();
    EXPECT_TRUE(decoded(*pdf).starts_with("%PDF-")) << name;
  }
  EXPECT_TRUE(no_work_folders_left(settings.temp_folder));

  // LibreOffice reads percent escapes in the paths it is given: with a temporary folder
  // named like one, the output still lands in the work folder and goes with it.
  for (const char* name : {"a%20b", "a%25b"}) {
    const fs::path folder = temp.path() / name;
    fs::create_directories(folder);
    env::ScopedEnv tmpdir;
    tmpdir.set("TMPDIR", folder.string());
    auto pdf = office_to_pdf(programs, sample_base64("sample.odt"), "notes.odt", PdfToolSettings{});
    ASSERT_TRUE(pdf.has_value()) << name << ": " << pdf.error().text();
    EXPECT_TRUE(decoded(*pdf).starts_with("%PDF-")) << name;
    EXPECT_TRUE(no_work_folders_left(folder)) << name;
  }
  // These are the two folder names with their escapes decoded, "%20" to a blank and "%25" to "%".
  // Had LibreOffice been given the raw path, its output would have gone there.
  EXPECT_FALSE(fs::exists(temp.path() / "a b"));
  EXPECT_FALSE(fs::exists(temp.path() / "a%b"));
}

// The script starts a background sleep, notes its pid and waits for it. Stopping the shell alone
// would leave that sleep running for ten minutes, so the test follows the helper and not the
// script.
TEST_F(PdfToolsTest, AProgramPastItsTimeOutIsStoppedWithEverythingItStarted) {
  const fs::path pid_file = temp.path() / "helper.pid";
  fs::path hanging =
      script(bin.path(), "gs", "sleep 600 &\necho $! > " + pid_file.string() + "\nwait\n");
  settings.ghostscript_timeout = 300ms;
  PdfPrograms programs{nowhere(), at(hanging), nowhere()};
  auto pdf = ghostscript_pdf(programs, sample_base64("sample.pdf"), "repair", settings);
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error().text(), "Ghostscript took too long and was stopped");
  EXPECT_TRUE(no_work_folders_left(settings.temp_folder));
  // stoi stops at the newline that echo wrote after the number.
  pid_t helper = std::stoi(kav::testing::read_file(pid_file));
  // The helper was killed with its group: gone, or a zombie that only its new parent (init,
  // which may be slow to reap in a container) still has to collect.
  auto dead = [helper] {
    // Signal 0 delivers nothing and just reports whether the process can be signalled; a failure
    // here is taken as gone.
    if (::kill(helper, 0) != 0) return true;
    std::string stat = kav::testing::read_file("/proc/" + std::to_string(helper) + "/stat");
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain blanks or a ")", hence the search from the end. In "4711 (sleep) Z 1" the last ")"
    // is at index 11 and the state at 13. Empty or cut-off text gives false, and the caller looks
    // again.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  };
  bool gone = false;
  // Up to 100 looks, 10 ms apart, give the system about a second to finish the kill.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = dead();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(PdfToolsTest, StandardErrorIsDrainedAndItsLastLinesExplainAFailure) {
  // Far more than a pipe holds, before a normal end.
  fs::path chatty =
      script(bin.path(), "chatty", "head -c 2000000 /dev/zero | tr '\\000' x >&2\nexit 0\n");
  // If nobody read the pipe, the script would block on it once it was full and run into the 20 s
  // limit, so plain success shows that the output was drained.
  EXPECT_TRUE(run_tool_with_timeout({chatty, {}}, 20s, "Ghostscript").has_value());

  fs::path failing =
      script(bin.path(), "failing", "printf 'one\\ntwo\\r\\nthree\\nfour\\n' >&2\nexit 2\n");
  // Four lines were written and the last three are kept, so "one" is missing; the carriage return
  // after "two" is gone as well.
  EXPECT_EQ(run_tool_with_timeout({failing, {}}, 20s, "LibreOffice").error().text(),
            "LibreOffice could not process this file: two three four");
  // A 64 KiB cut that falls inside a character costs that character only, not the text.
  fs::path localised = script(bin.path(), "localised",
                              "yes '\xc3\xa9\xc3\xa9' | head -n 30000 | tr -d '\\n' >&2\n"
                              "printf '\\none\\ntwo\\nthree\\n' >&2\nexit 1\n");
  // The script writes 30000 times 4 bytes plus 15 for the short lines, 120015 in all. The last
  // 65536 of them begin at offset 54479, and as each character of the long line takes two bytes,
  // an odd offset is the middle of one.
  EXPECT_EQ(run_tool_with_timeout({localised, {}}, 20s, "Ghostscript").error().text(),
            "Ghostscript could not process this file: one two three");
  fs::path silent = script(bin.path(), "silent", "exit 3\n");
  EXPECT_EQ(run_tool_with_timeout({silent, {}}, 20s, "The browser").error().text(),
            "The browser could not process this file");
  fs::path not_utf8 = script(bin.path(), "latin1", "printf 'caf\\351\\n' >&2\nexit 1\n");
  // The lone byte 351 (octal) is not valid UTF-8, so the summary is empty and the text ends
  // without a colon, just as for a silent program.
  EXPECT_EQ(run_tool_with_timeout({not_utf8, {}}, 20s, "Ghostscript").error().text(),
            "Ghostscript could not process this file");
  // A program that cannot be started has a text of its own, different from one that ran and
  // failed.
  EXPECT_EQ(run_tool_with_timeout({bin.path() / "missing", {}}, 20s, "Ghostscript").error().text(),
            "cannot start Ghostscript: No such file or directory (os error 2)");
}

TEST_F(PdfToolsTest, EveryRefusalHasItsText) {
  fs::path ok = script(bin.path(), "ok", "exit 0\n");
  // Finds the output path among the Ghostscript arguments and writes "%PDF-1." to it, seven bytes:
  // the right beginning, but too short to be accepted as a PDF.
  fs::path writes_7_bytes =
      script(bin.path(), "short",
             "for a; do case $a in -sOutputFile=*) out=${a#-sOutputFile=};; esac; done\n"
             "printf '%%PDF-1.' > \"$out\"\n");
  PdfPrograms none{nowhere(), nowhere(), nowhere()};
  // These programs exit with success and write nothing, so with them a conversion that passes its
  // input checks still ends in "no PDF was produced".
  PdfPrograms fake{at(ok), at(ok), at(ok)};
  const std::string pdf = sample_base64("sample.pdf");
  struct Case {
    const char* what;
    Result<std::string> got;
    const char* text;
  };
  // Several rows are wrong in two ways, which pins the order of the checks: a missing program is
  // reported before bad data or a bad extension, and bad data before an unknown mode. The
  // conversions all run while this array is built, before the loop looks at the first answer.
  const Case cases[] = {
      {"no browser", html_to_pdf(none, "https://example.com/", false, settings),
       "No Chrome or Edge browser was found on this PC"},
      {"no gs", ghostscript_pdf(none, "!", "nonsense", settings),
       "Ghostscript is not installed on this PC"},
      {"no soffice", office_to_pdf(none, pdf, "a.exe", settings),
       "LibreOffice is not installed on this PC"},
      {"bad base64", ghostscript_pdf(fake, "aGVsbG8", "nonsense", settings), "invalid file"},
      {"unknown mode", ghostscript_pdf(fake, pdf, "PDFA", settings), "unknown mode"},
      {"bare compress", ghostscript_pdf(fake, pdf, "compress", settings), "unknown mode"},
      {"extension", office_to_pdf(fake, pdf, "setup.exe", settings), "unsupported file type .exe"},
      {"no extension", office_to_pdf(fake, pdf, "dir.d/README", settings),
       "unsupported file type ."},
      {"leading dot", office_to_pdf(fake, pdf, ".docx", settings), "unsupported file type ."},
      {"no output", ghostscript_pdf(fake, pdf, "repair", settings), "no PDF was produced"},
      {"7 bytes",
       ghostscript_pdf({nowhere(), at(writes_7_bytes), nowhere()}, pdf, "repair", settings),
       "no PDF was produced"},
  };
  for (const auto& c : cases) {
    // error() may be read just for a refusal, so a case that unexpectedly succeeds ends the test
    // here.
    ASSERT_FALSE(c.got.has_value()) << c.what;
    EXPECT_EQ(c.got.error().text(), c.text) << c.what;
  }
  EXPECT_TRUE(!fs::exists(settings.temp_folder) || no_work_folders_left(settings.temp_folder));

  EXPECT_EQ(page_url("example.com").error().text(),
            "enter a full web address, like https://example.com");
  // The parser takes "localhost:" for a scheme, so this address fails on its scheme and not, like
  // "example.com", for having none.
  EXPECT_EQ(page_url("localhost:8080").error().text(),
            "only http and https pages can be converted");
  EXPECT_EQ(page_url("ftp://example.com/x").error().text(),
            "only http and https pages can be converted");
  EXPECT_EQ(page_url(" HTTPS://Example.COM ").value(), "https://example.com/");

  // 300,000,001 is not a multiple of four, so decoding would refuse this text too, as "invalid
  // file"; the answer shows that the length is looked at first.
  EXPECT_EQ(decode_tool_input(std::string(300'000'001, 'A')).error().text(),
            "the file is too large");
}

TEST(PdfToolPieces, ExtensionsPresetsAndUrls) {
  EXPECT_EQ(office_extension("Report.DOCX"), "docx");
  EXPECT_EQ(office_extension("a.b.XLSX"), "xlsx");
  // The dot belongs to a folder; splitting at "\" must come before the search for an extension.
  EXPECT_EQ(office_extension("C:\\Users\\x.y\\file"), "");
  EXPECT_EQ(office_extension("folder.v1/notes"), "");
  EXPECT_EQ(office_extension(".."), "");
  EXPECT_EQ(office_extension("x."), "");
  EXPECT_EQ(ghostscript_preset("compress-recommended"),
            (std::vector<std::string>{"-dCompatibilityLevel=1.5", "-dPDFSETTINGS=/ebook",
                                      "-dDetectDuplicateImages=true"}));
  // Three empty lines joined by two blanks: the last newline ends the third line and does not open
  // a fourth.
  EXPECT_EQ(stderr_summary("\n\n\n"), "  ");
  EXPECT_EQ(stderr_summary("a\nb"), "a b");
  // The blank becomes %20 and "ü" its two UTF-8 bytes, %C3%BC, while the slashes between folders
  // stay as they are.
  EXPECT_EQ(folder_file_url("/tmp/kav pdf/ü/profile"), "file:///tmp/kav%20pdf/%C3%BC/profile/");
  EXPECT_EQ(folder_file_url("relative/profile"), std::nullopt);
}

}  // namespace
}  // namespace kav::toolbox

namespace kav::toolbox {
namespace {

TEST(PdfToolCommands, RunAsBlockingJobsAndAnswerTheirTexts) {
  ToolboxServices services = default_toolbox_services();
  auto table = std::make_shared<app::CommandTable>();
  add_toolbox_command_rows(*table, services);
  app::testing::CommandShell shell;
  shell.start(table);
  auto answer = shell.call("ghostscript_pdf", R"({"data":")" + sample_base64("sample.pdf") +
                                                  R"(","mode":"compress-low"})");
  ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.text;
  // The answer is a JSON string, so a quote comes before the base64 of the PDF's first bytes.
  EXPECT_TRUE(answer.text.starts_with("\"JVBERi0"));
  EXPECT_EQ(shell.call("html_to_pdf", R"({"url":"ftp://x","landscape":false})"),
            platform::Answer::error("only http and https pages can be converted"));
  EXPECT_EQ(shell.call("office_to_pdf", R"({"data":"","name":"x.exe"})"),
            platform::Answer::error("unsupported file type .exe"));
  // Holds on a machine where all three programs are installed, as the tests above also require.
  EXPECT_EQ(shell.call("pdf_capabilities", "{}"),
            platform::Answer::json(R"({"libreOffice":true,"ghostscript":true,"browser":true})"));
}

}  // namespace
}  // namespace kav::toolbox
