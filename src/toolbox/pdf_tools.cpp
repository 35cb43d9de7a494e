/*
 * Makes PDFs from web pages, office documents and other PDFs by running a browser, LibreOffice or
 * Ghostscript, and returns them as base64 text or fails with a message. The three converters share
 * one path: look the program up, make a PdfWorkDir, write the decoded input there if there is one,
 * run the program through run_tool_with_timeout, and load the result with read_pdf_output. The
 * work folder lives only as long as the converter's local `work`, so the output has to be read
 * before the function returns.
 */
#include "toolbox/pdf_tools.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/net/web_url.h"
#include "core/net/web_url_href.h"
#include "core/text/base64.h"
#include "core/text/json.h"
#include "core/text/unicode.h"
#include "platform/system/files.h"
#include "platform/system/new_file.h"
#include "toolbox/path_text.h"

namespace kav::toolbox {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_input_length = 300'000'000;
constexpr std::string_view browser_label = "The browser";
constexpr std::string_view ghostscript_label = "Ghostscript";
constexpr std::string_view libreoffice_label = "LibreOffice";

// A conversion's own folder, removed with everything in it when the conversion ends.
class PdfWorkDir {
 public:
  // Eight random bytes become 16 hex digits after "kav-pdf-", so conversions running side by side
  // get different folders. An empty temp_folder means the system's own.
  static Result<PdfWorkDir> create(const fs::path& temp_folder) {
    std::array<unsigned char, 8> random{};
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
      return fail("the operating system's random source failed");
    }
    std::string name = "kav-pdf-";
    for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
    std::error_code ec;
    fs::path base = temp_folder.empty() ? fs::temp_directory_path(ec) : temp_folder;
    if (ec) return fail("cannot create a temp folder: " + os_error_text(ec));
    fs::create_directories(base, ec);
    if (ec) return fail("cannot create a temp folder: " + os_error_text(ec));
    // The last step is exclusive and owner-only: on a shared temporary folder a folder of
    // this name made by someone else must not be taken over.
    fs::path path = base / name;
    if (!fs::create_directory(path, ec)) {
      // create_directory returns false without setting an error when the folder already exists, so
      // the error is filled in here; otherwise the message would report success.
      if (!ec) ec = std::make_error_code(std::errc::file_exists);
      return fail("cannot create a temp folder: " + os_error_text(ec));
    }
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
    return PdfWorkDir(std::move(path));
  }

  // The source's path is emptied explicitly, because a plain move need not do so and its
  // destructor would then delete the folder the new owner is using.
  PdfWorkDir(PdfWorkDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PdfWorkDir& operator=(PdfWorkDir&&) = delete;
  ~PdfWorkDir() {
    if (path_.empty()) return;
    // Nobody can receive an error from a destructor, so a folder that cannot be removed completely
    // is left behind silently.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  explicit PdfWorkDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string utf8(const std::u8string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Unlike path_text this does no lossy conversion: the outside program must get the exact path, not
// a readable form of it.
std::string utf8(const fs::path& path) {
  return utf8(path.u8string());
}

// The work folder is new and ours, so the input is a new file in it.
Status write_input_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto written = platform::write_new_file(path, bytes);
  if (!written) return fail(written.error().text());
  // A name already in use comes back as a successful result with its own value, so it needs a
  // check besides the one for errors.
  if (*written == platform::NewFile::name_taken) return fail(Error::os(EEXIST).text());
  return {};
}

// The decoded input in its fresh work folder. The input is held once as text and once as
// bytes only while it is decoded, and as bytes until it is written: a conversion's
// outside program runs with neither in memory.
class DecodedInput {
 public:
  DecodedInput(std::vector<std::uint8_t> bytes, PdfWorkDir work)
      : bytes_(std::move(bytes)), work_(std::move(work)) {}
  const fs::path& path() const { return work_.path(); }
  // Call it once: the bytes are gone afterwards, whether or not the write worked, and a second
  // call would have nothing to write.
  Status write_input(const fs::path& file) {
    auto written = write_input_file(file, bytes_);
    // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
    // for as long as the outside program runs.
    std::vector<std::uint8_t>().swap(bytes_);
    return written;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  PdfWorkDir work_;
};

Result<DecodedInput> decoded_input(std::string data, const PdfToolSettings& settings) {
  // Decoding comes before the folder is made, so bad input never touches the disk. The text is
  // released right after it, even when decoding failed.
  auto bytes = decode_tool_input(data);
  std::string().swap(data);
  if (!bytes) return fail(bytes.error());
  auto work = PdfWorkDir::create(settings.temp_folder);
  if (!work) return fail(work.error());
  return DecodedInput(std::move(*bytes), std::move(*work));
}

Result<std::string> read_pdf_output(const fs::path& path) {
  auto bytes = platform::read_whole_file(path);
  // A program can exit successfully and still write nothing, so a file that is unreadable or
  // shorter than 8 bytes is reported as a failure.
  if (!bytes || bytes->size() < 8) return fail("no PDF was produced");
  return base64::encode(*bytes);
}

// Ghostscript reads "%" in an output file name as a page-number format ("%d"); "%%" is one
// "%". An input file name is taken as it is, unless it begins with "%" (a device), which
// the work folder's absolute paths never do.
std::string ghostscript_output_name(std::string_view path) {
  std::string escaped;
  escaped.reserve(path.size());
  for (char c : path) {
    // A folder named "50%" is passed as "50%%", which Ghostscript turns back into "50%";
    // read_pdf_output still uses the unescaped path.
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return escaped;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

// Runs the three look-ups at the time of the call and reports only whether each program was found,
// not where.
std::string pdf_capabilities_json(const PdfPrograms& programs) {
  bool libreoffice = programs.libreoffice().has_value();
  bool ghostscript = programs.ghostscript().has_value();
  bool browser = programs.browser().has_value();
  json::Writer out;
  out.begin_object();
  out.key("libreOffice").boolean(libreoffice);
  out.key("ghostscript").boolean(ghostscript);
  out.key("browser").boolean(browser);
  out.end_object();
  return out.take();
}

Result<std::string> page_url(std::string_view url) {
  auto parsed = url::parse(unicode::trim_white_space(url));
  if (!parsed) return fail("enter a full web address, like https://example.com");
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return fail("only http and https pages can be converted");
  }
  // The address is written out again from its parsed parts, not returned as typed. html_to_pdf
  // relies on this check and makes none of its own.
  return url::href(*parsed);
}

Result<std::vector<std::uint8_t>> decode_tool_input(std::string_view text) {
  // The limit applies to the base64 text, before any decoding: 300,000,000 characters stand for at
  // most 225,000,000 bytes.
  if (text.size() > max_input_length) return fail("the file is too large");
  auto bytes = base64::decode(unicode::trim_white_space(text));
  if (!bytes) return fail("invalid file");
  return bytes;
}

// Gives the lower-case extension without its dot, or "" if there is none. Both slashes separate
// folders on every platform: "C:\docs\Report.DOCX" gives "docx", while ".doc" gives "" because a
// leading dot starts a name, not an extension.
std::string office_extension(std::string_view name) {
  std::size_t slash = name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || last == "..") return "";
  std::string extension(last.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
  return extension;
}

// Compares exactly, so the extension must already be in lower case, as office_extension returns
// it.
bool is_office_extension(std::string_view extension) {
  constexpr std::array<std::string_view, 14> known = {"doc", "docx", "odt", "rtf", "txt",
                                                      "ppt", "pptx", "odp", "pps", "ppsx",
                                                      "xls", "xlsx", "ods", "csv"};
  return std::find(known.begin(), known.end(), extension) != known.end();
}

// The compress modes share their switches and differ only in the quality preset, from /printer
// down to /screen, the smallest and coarsest. An unknown mode gives an empty result, which
// ghostscript_pdf reports.
std::optional<std::vector<std::string>> ghostscript_preset(std::string_view mode) {
  auto compress = [](const char* setting) {
    return std::vector<std::string>{"-dCompatibilityLevel=1.5",
                                    std::string("-dPDFSETTINGS=") + setting,
                                    "-dDetectDuplicateImages=true"};
  };
  if (mode == "pdfa") {
    return std::vector<std::string>{"-dPDFA=2", "-dPDFACompatibilityPolicy=1",
                                    "-sColorConversionStrategy=RGB",
                                    "-sProcessColorModel=DeviceRGB"};
  }
  if (mode == "repair") return std::vector<std::string>{"-dPDFSETTINGS=/prepress"};
  if (mode == "compress-low") return compress("/printer");
  if (mode == "compress-recommended") return compress("/ebook");
  if (mode == "compress-extreme") return compress("/screen");
  return std::nullopt;
}

// Joins the last three lines with spaces: "a\nb\nc\nd\n" gives "b c d", as the final line break
// starts no further line. Blank lines count as lines. Text that is not valid UTF-8 gives "", and
// the caller then leaves the detail out.
std::string stderr_summary(std::string_view err) {
  if (!unicode::is_valid_utf8(err)) return "";
  std::vector<std::string_view> lines;
  while (!err.empty()) {
    std::size_t end = err.find('\n');
    std::string_view line = err.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    err = end == std::string_view::npos ? std::string_view{} : err.substr(end + 1);
  }
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  std::string joined;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) joined += ' ';
    joined += lines[i];
  }
  return joined;
}

std::optional<std::string> folder_file_url(const fs::path& folder) {
  if (!folder.is_absolute()) return std::nullopt;
  std::string text = utf8(folder.generic_u8string());
  std::string url = "file:";
#ifdef _WIN32
  // A drive-letter path gets the empty authority and a "/" before its letter; a UNC path
  // ("//server/share/...") already has its authority.
  if (!text.starts_with("//")) text.insert(0, "///");
#else
  // The path already begins with "/", so two more slashes make the empty authority.
  text.insert(0, "//");
#endif
  // Each byte is escaped on its own, so "é" becomes "%C3%A9". It is read as unsigned to keep bytes
  // above 0x7F from turning negative in the hex format. "%" is not in the kept set and becomes
  // "%25", so decoding restores the same path.
  for (unsigned char c : text) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':';
    if (keep) {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  if (!url.ends_with('/')) url += '/';
  return url;
}

// Turns each way a run can fail into one message that names the program by its label where that
// helps. Success means only that the exit status was good; whether a PDF exists is for
// read_pdf_output to find out.
Status run_tool_with_timeout(const process::Command& command, std::chrono::milliseconds timeout,
                             std::string_view label) {
  auto ran = process::run_tool(command, {.timeout = timeout});
  if (!ran) {
    switch (ran.error().kind) {
      case process::ToolFailure::Kind::start:
        return fail(fmt::format("cannot start {}: {}", label, ran.error().error.text()));
      case process::ToolFailure::Kind::wait:
        return fail(ran.error().error.text());
      case process::ToolFailure::Kind::timed_out:
        return fail(fmt::format("{} took too long and was stopped", label));
    }
  }
  if (ran->status.success()) return {};
  std::string summary = stderr_summary(ran->stderr_tail);
  std::string message = fmt::format("{} could not process this file", label);
  if (!summary.empty()) message += ": " + summary;
  return fail(std::move(message));
}

Result<std::string> html_to_pdf(const PdfPrograms& programs, const std::string& normalized_url,
                                bool landscape, const PdfToolSettings& settings) {
  auto browser = programs.browser();
  if (!browser) return fail("No Chrome or Edge browser was found on this PC");
  // The member may be unset, and calling an empty std::function throws. It is asked before the
  // work folder is made, so a refusal leaves nothing to clean up.
  if (programs.browser_refusal) {
    if (auto refused = programs.browser_refusal()) return fail(std::move(*refused));
  }
  auto work = PdfWorkDir::create(settings.temp_folder);
  if (!work) return fail(work.error());
  const fs::path page = work->path() / "page.pdf";
  process::Command command{*browser, {}, true};
  // The profile lies in the work folder: with the user's own profile, a browser already running
  // could take the request over, and this process would end without printing. It is also deleted
  // together with the folder.
  command.args = {"--headless=new",
                  "--disable-gpu",
                  "--no-first-run",
                  "--no-default-browser-check",
                  "--hide-scrollbars",
                  "--user-data-dir=" + utf8(work->path() / "profile"),
                  "--no-pdf-header-footer",
                  "--virtual-time-budget=8000",
                  "--print-to-pdf=" + utf8(page)};
  if (landscape) command.args.push_back("--window-size=1600,1000");
  command.args.push_back(normalized_url);
  auto ran = run_tool_with_timeout(command, settings.browser_timeout, browser_label);
  if (!ran) return fail(ran.error());
  return read_pdf_output(page);
}

Result<std::string> ghostscript_pdf(const PdfPrograms& programs, std::string data,
                                    std::string_view mode, const PdfToolSettings& settings) {
  auto ghostscript = programs.ghostscript();
  if (!ghostscript) return fail("Ghostscript is not installed on this PC");
  auto work = decoded_input(std::move(data), settings);
  if (!work) return fail(work.error());
  const fs::path input = work->path() / "input.pdf";
  const fs::path output = work->path() / "output.pdf";
  // This also frees the decoded bytes, so a large input does not stay in memory during the run.
  if (auto written = work->write_input(input); !written) return fail(written.error());
  auto preset = ghostscript_preset(mode);
  if (!preset) return fail("unknown mode");
  process::Command command{*ghostscript, {}, true};
  // Without -dNOPAUSE and -dBATCH Ghostscript would wait for a key after each page and for
  // commands at the end, until the timeout stopped it.
  command.args = {"-dNOPAUSE", "-dBATCH", "-dQUIET", "-dSAFER", "-sDEVICE=pdfwrite"};
  // Ghostscript works through its arguments in order, so the preset and the output name have to
  // stand before the input file.
  command.args.insert(command.args.end(), preset->begin(), preset->end());
  command.args.push_back("-sOutputFile=" + ghostscript_output_name(utf8(output)));
  command.args.push_back(utf8(input));
  auto ran = run_tool_with_timeout(command, settings.ghostscript_timeout, ghostscript_label);
  if (!ran) return fail(ran.error());
  return read_pdf_output(output);
}

Result<std::string> office_to_pdf(const PdfPrograms& programs, std::string data,
                                  std::string_view name, const PdfToolSettings& settings) {
  auto libreoffice = programs.libreoffice();
  if (!libreoffice) return fail("LibreOffice is not installed on this PC");
  std::string extension = office_extension(name);
  // Checked before the data is decoded, so an unsupported type costs no work.
  if (!is_office_extension(extension)) return fail("unsupported file type ." + extension);
  auto work = decoded_input(std::move(data), settings);
  if (!work) return fail(work.error());
  // Only the checked extension is taken from the caller's name. The fixed "input" also settles the
  // result's name, since LibreOffice keeps the base name and writes "input.pdf".
  const fs::path input = work->path() / ("input." + extension);
  if (auto written = work->write_input(input); !written) return fail(written.error());
  // A separate profile keeps this run apart from a LibreOffice the user has open, which would
  // otherwise take the request over.
  auto profile = folder_file_url(work->path() / "profile");
  // Reached when settings.temp_folder is relative, because the work folder's path is then relative
  // too.
  if (!profile) return fail("bad temp path");
  // LibreOffice decodes percent escapes in the output folder it is given ("a%20b" would
  // become "a b", outside the work folder): it gets the folder as a file URL, whose
  // escapes decode to the path itself.
  auto outdir = folder_file_url(work->path());
  if (!outdir) return fail("bad temp path");
  process::Command command{*libreoffice, {}, true};
  command.args = {"-env:UserInstallation=" + *profile,
                  "--headless",
                  "--norestore",
                  "--nolockcheck",
                  "--convert-to",
                  "pdf",
                  "--outdir",
                  *outdir,
                  utf8(input)};
  auto ran = run_tool_with_timeout(command, settings.libreoffice_timeout, libreoffice_label);
  if (!ran) return fail(ran.error());
  return read_pdf_output(work->path() / "input.pdf");
}

}  // namespace kav::toolbox
