#include "toolbox/whatsapp_host.h"

#include <openssl/rand.h>

#include <array>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "core/panic.h"
#include "core/paths.h"
#include "core/text/base64.h"
#include "core/text/json.h"
#include "core/text/unicode.h"
#include "platform/system/executable_folder.h"
#include "platform/system/files.h"
#include "toolbox/path_text.h"

namespace kav::toolbox {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view log_target = "kav_voda_agent::whatsapp";
constexpr std::string_view host_output_target = "whatsapp";
constexpr std::string_view tag = "\x1eWAP ";
// Goes out through the same emit call as the host's own messages, so the page sees an exit as one
// more text in the stream.
constexpr std::string_view exit_notice = R"({"event":"exit"})";
// Counted in bytes, before send_wa_line adds the LF.
constexpr std::size_t max_line_bytes = 4'000'000;
constexpr std::size_t key_bytes = 32;

// Going through u8string has the bytes read as UTF-8; a path built from a plain char string would
// use the native narrow encoding on Windows.
fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string raw_utf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Whether the path's metadata can be read (through links; a folder counts).
bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// Both base folders pass through here before anything is joined to them, so the script path and
// the init line's dataDir carry the shortened form.
fs::path simplified(const fs::path& path) {
  return utf8_path(simplify_verbatim_path(raw_utf8(path)));
}

// A thread the supervisor cannot do without: failing to make one is fatal. It counts
// among the host's threads until its body has returned, so that a shutdown can wait for
// it.
template <class F>
void start_thread(const std::shared_ptr<app::WaHost>& host, F body) {
  {
    std::lock_guard lock(host->mutex);
    host->threads += 1;
  }
  try {
    std::thread([host, body = std::move(body)]() mutable {
      body();
      std::lock_guard lock(host->mutex);
      host->threads -= 1;
      host->changed.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    panic(std::string("cannot start a WhatsApp host thread: ") + e.what());
  }
}

std::string status_text(const process::ExitStatus& status) {
  if (status.kind == process::ExitStatus::Kind::signalled)
    return fmt::format("signal {}", status.code);
  return std::to_string(status.code);
}

// One line of the host's output, without its LF (and a CR before it).
void handle_stdout_line(std::string_view line, const WaHostServices& services) {
  // The tag is five bytes, its blank included. A line that is only the tag emits an empty text,
  // and "WAP x" without the leading 0x1E byte is ordinary output.
  if (line.starts_with(tag)) {
    // A "wa-msg" payload is text: a line that is not UTF-8 is dropped, the rest goes on.
    if (!unicode::is_valid_utf8(line)) {
      log::get(log_target)->warn("WhatsApp host sent a message that is not UTF-8; dropped");
      return;
    }
    services.emit(std::string(line.substr(tag.size())));
    return;
  }
  log::get(host_output_target)->info("{}", unicode::decode_utf8_lossy(line));
}

void handle_stderr_line(std::string_view line, const WaHostServices&) {
  log::get(host_output_target)->warn("{}", unicode::decode_utf8_lossy(line));
}

// Reads lines until the stream ends or fails; a line may be longer than the buffer.
void read_lines(process::PipeReader& reader, const WaHostServices& services,
                void (*handle)(std::string_view, const WaHostServices&)) {
  std::array<char, 8192> buffer{};
  std::string pending;
  for (;;) {
    auto n = reader.read(buffer);
    // A read error and the end of the stream are treated alike: both end the loop, and what is
    // pending is still handled below.
    if (!n || *n == 0) break;
    pending.append(buffer.data(), *n);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      // The view points into pending, so a handler must be done with it before the erase below.
      std::string_view line(pending.data() + start, lf - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      handle(line, services);
    }
    // Keeps only the unfinished tail. With "ab\ncd" pending, "ab" is handled, start is 3, and "cd"
    // waits for the next read.
    pending.erase(0, start);
  }
  // A last line without LF still counts; here a trailing CR is left on.
  if (!pending.empty()) handle(pending, services);
  // Closed, so that later writes of the host to this stream fail instead of blocking.
  reader.close();
}

void watch_wa_exit(std::shared_ptr<app::WaHost> host, WaHostServices services,
                   Clock::time_point started, std::uint64_t generation) {
  for (;;) {
    process::ExitStatus status;
    {
      std::unique_lock lock(host->mutex);
      // A shutdown that has ended the host wakes this at once.
      host->changed.wait_for(lock, host->settings.watch_period,
                             [&] { return host->generation != generation || !host->child; });
      if (host->generation != generation || !host->child) return;
      auto ended = host->child->try_wait();
      if (!ended || !*ended) continue;
      status = **ended;
      host->child.reset();
      host->stdin_pipe.reset();
    }
    services.emit(std::string(exit_notice));
    std::chrono::milliseconds pause{};
    {
      std::lock_guard lock(host->mutex);
      if (host->stopping) return;
      if (Clock::now() - started > host->settings.long_run) host->restarts = 0;
      host->restarts += 1;
      const std::uint32_t exponent = std::min<std::uint32_t>(host->restarts, 6);
      pause = host->settings.backoff_unit * std::min<long long>(1LL << exponent, 60);
    }
    log::get(log_target)
        ->warn(log::with_fields("WhatsApp host exited; restarting",
                                {log::field("status", status_text(status)),
                                 log::field("delay", process::seconds_text(pause))}));
    {
      std::unique_lock lock(host->mutex);
      if (host->changed.wait_for(lock, pause, [&] { return host->stopping; })) return;
    }
    if (auto started_again = start_wa_host(host, services); !started_again) {
      log::get(log_target)->warn("WhatsApp host restart failed: {}", started_again.error().text());
    }
    return;
  }
}

// Skips JSON white space (no line breaks get here).
void skip_space(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// Reads a JSON string at text[i] (the opening quote) as the host's parser would: escapes
// decoded, unpaired surrogate escapes kept as text (encoded as WTF-8, which is enough to
// compare a prefix). None when it is not a string.
std::optional<std::string> read_string(std::string_view text, std::size_t& i) {
  if (i >= text.size() || text[i] != '"') return std::nullopt;
  ++i;
  std::string out;
  auto append_code_point = [&out](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  // Reads exactly four hex digits in either case, without moving i; the caller advances only when
  // they are good.
  auto hex4 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = text[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      ++i;
      return out;
    }
    // Bytes outside escapes are copied unchecked, so multi-byte UTF-8 and control characters pass
    // through as they are.
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    char e = text[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto unit = hex4(i);
        if (!unit) return std::nullopt;
        i += 4;
        std::uint32_t cp = *unit;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i] == '\\' &&
            text[i + 1] == 'u') {
          auto low = hex4(i + 2);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            i += 6;
          }
        }
        append_code_point(cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// How far the filter got with a value: read through, not JSON (the host's parser refuses it
// as well), or beyond what the filter reads (nested deeper than its limit), which the host
// may still take.
enum class Skip { read, not_json, beyond_limits };

// Nesting the filter follows; the host's parser goes deeper, so a deeper line is refused.
constexpr int max_nesting = 512;

// Skips one JSON value of any kind. Leniency here only makes the filter refuse more, never
// less.
Skip skip_value(std::string_view text, std::size_t& i, int depth) {
  skip_space(text, i);
  if (i >= text.size()) return Skip::not_json;
  char c = text[i];
  if (c == '"') return read_string(text, i) ? Skip::read : Skip::not_json;
  if (c == '{' || c == '[') {
    if (depth >= max_nesting) return Skip::beyond_limits;
    const char close = c == '{' ? '}' : ']';
    ++i;
    skip_space(text, i);
    if (i < text.size() && text[i] == close) {
      ++i;
      return Skip::read;
    }
    for (;;) {
      if (c == '{') {
        skip_space(text, i);
        if (!read_string(text, i)) return Skip::not_json;
        skip_space(text, i);
        if (i >= text.size() || text[i] != ':') return Skip::not_json;
        ++i;
      }
      if (Skip inner = skip_value(text, i, depth + 1); inner != Skip::read) return inner;
      skip_space(text, i);
      if (i >= text.size()) return Skip::not_json;
      if (text[i] == ',') {
        ++i;
        continue;
      }
      if (text[i] != close) return Skip::not_json;
      ++i;
      return Skip::read;
    }
  }
  std::size_t start = i;
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != ' ' &&
         text[i] != '\t') {
    ++i;
  }
  return i > start ? Skip::read : Skip::not_json;
}

// A top-level "method" text beginning with "kav.", or an object the filter cannot read to
// its end within its limits.
bool has_reserved_method(std::string_view line) {
  std::size_t i = 0;
  skip_space(line, i);
  if (i >= line.size() || line[i] != '{') return false;
  ++i;
  bool reserved = false;
  skip_space(line, i);
  if (i < line.size() && line[i] == '}') return false;
  for (;;) {
    skip_space(line, i);
    auto key = read_string(line, i);
    if (!key) return reserved;
    skip_space(line, i);
    if (i >= line.size() || line[i] != ':') return reserved;
    ++i;
    skip_space(line, i);
    if (*key == "method" && i < line.size() && line[i] == '"') {
      auto value = read_string(line, i);
      if (!value) return reserved;
      if (value->starts_with("kav.")) reserved = true;
    } else if (Skip skipped = skip_value(line, i, 1); skipped != Skip::read) {
      return reserved || skipped == Skip::beyond_limits;
    }
    skip_space(line, i);
    if (i >= line.size()) return reserved;
    if (line[i] == ',') {
      ++i;
      continue;
    }
    return reserved;
  }
}

// Makes a random key and stores it sealed, returning the plain bytes. The sealing comes before any
// change on disk, so when it fails the existing key file and its backup stay as they were.
Result<std::vector<std::uint8_t>> new_storage_key(const fs::path& key_file,
                                                  platform::SecretSealing& sealing) {
  std::vector<std::uint8_t> key(key_bytes);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return fail("random: the operating system's random source failed");
  }
  auto sealed = sealing.seal(key);
  if (!sealed) return fail(sealed.error().text());
  // The old key stays beside the new one: a vault it still opens is not lost for good.
  std::error_code ec;
  // symlink_status does not follow links, so a link with no target still counts as an existing
  // entry. One backup is kept: each replacement overwrites the previous key.dpapi.bak.
  if (fs::exists(fs::symlink_status(key_file, ec))) {
    fs::path backup = key_file;
    backup += ".bak";
    if (!fs::copy_file(key_file, backup, fs::copy_options::overwrite_existing, ec)) {
      // What cannot be copied (unreadable, or not a file) is moved aside instead.
      fs::remove_all(backup, ec);
      fs::rename(key_file, backup, ec);
    }
  }
  auto written = platform::replace_owner_only_file(
      key_file, std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  if (!written) return fail("cannot write key: " + written.error().text());
  return key;
}

}  // namespace

// Drops the verbatim prefix where the short form means the same. \\?\UNC\server\share becomes
// \\server\share, and \\?\C:\x becomes C:\x if the whole input has at most 251 bytes, which leaves
// at most 247. Longer drive paths, text that is not UTF-8 and other forms come back unchanged.
std::string simplify_verbatim_path(std::string_view path) {
  if (!unicode::is_valid_utf8(path)) return std::string(path);
  if (path.size() >= 8 && path.starts_with("\\\\?\\UNC\\")) {
    return "\\\\" + std::string(path.substr(8));
  }
  if (path.starts_with("\\\\?\\") && path.size() >= 6 && path.size() <= 251 && path[5] == ':') {
    return std::string(path.substr(4));
  }
  return std::string(path);
}

// One JSON line with its LF, the first thing the host reads. A folder name that is not valid UTF-8
// still gives valid JSON, with the bad bytes replaced.
std::string wa_init_line(std::string_view data_dir, std::span<const std::uint8_t> key,
                         std::string_view version) {
  json::Writer out;
  out.begin_object();
  out.key("dataDir").string(unicode::decode_utf8_lossy(data_dir));
  out.key("key").string(base64::encode(key));
  out.key("packaged").boolean(true);
  out.key("type").string("init");
  out.key("version").string(version);
  out.end_object();
  return out.take() + "\n";
}

bool is_refused_wa_line(std::string_view line) {
  if (line.size() > max_line_bytes) return true;
  // A break inside the text would reach the host as two lines, the second one unexamined; the scan
  // below also counts on having none.
  if (line.find_first_of("\n\r") != std::string_view::npos) return true;
  return has_reserved_method(line);
}

// Makes the folder as well as naming it, so merely asking for the path has an effect on disk. A
// folder that is already there is no error, and its permissions are set again on each call.
Result<fs::path> wa_data_dir(const WaHostServices& services) {
  auto base = services.app_data_dir();
  if (!base) return fail("no app data directory: " + base.error().text());
  fs::path folder = simplified(*base) / "whatsapp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", path_text(folder), os_error_text(ec)));
  // The storage key lives here: the owner's only.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return folder;
}

// Returns the stored key when it unseals to exactly 32 bytes, and otherwise makes a new one.
// Callers must hold on to no earlier key: whatever this returns is what the file now contains.
Result<std::vector<std::uint8_t>> load_storage_key(const fs::path& data_dir,
                                                   platform::SecretSealing& sealing) {
  const fs::path key_file = data_dir / "key.dpapi";
  auto sealed = platform::read_whole_file(key_file);
  std::error_code ec;
  // Looks at the entry itself, so a folder or a dangling link named key.dpapi is not taken for a
  // missing file.
  const bool missing =
      !sealed && fs::symlink_status(key_file, ec).type() == fs::file_type::not_found;
  if (sealed) {
    auto key = sealing.unseal(
        std::span(reinterpret_cast<const std::uint8_t*>(sealed->data()), sealed->size()));
    if (key && key->size() == key_bytes) return std::move(*key);
  }
  // Only a key file that is not there is made silently; one that cannot be read or
  // unsealed is kept as key.dpapi.bak and replaced with a warning.
  if (!missing) {
    log::get(log_target)->warn("WhatsApp storage key could not be unsealed; creating a new one");
  }
  return new_storage_key(key_file, sealing);
}

Status start_wa_host(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services) {
  std::unique_ptr<process::PipeReader> out;
  std::unique_ptr<process::PipeReader> err;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(host->mutex);
    if (host->stdin_pipe || host->stopping) return {};
    auto data_dir = wa_data_dir(services);
    if (!data_dir) return fail(data_dir.error());
    auto resources = services.resource_dir();
    if (!resources) return fail("no resource directory: " + resources.error().text());
    const fs::path script = simplified(*resources) / "wa-host/host.mjs";
    if (!metadata_readable(script)) {
      return fail("The WhatsApp component is missing from this installation.");
    }
    const fs::path folder = script.parent_path();
    const fs::path runtime = folder / services.runtime_name;
    if (folder.empty() || !metadata_readable(runtime)) {
      return fail("The WhatsApp runtime is missing from this installation.");
    }
    auto key = load_storage_key(*data_dir, *services.sealing);
    if (!key) return fail(key.error());

    auto child = process::Child::spawn({runtime, {raw_utf8(script)}, true}, folder);
    if (!child) {
      return fail(fmt::format("Could not start WhatsApp ({}): {}", path_text(runtime),
                              child.error().text()));
    }
    // From here on a failed start ends the child it made (the Child kills and reaps it
    // when it goes), so no host is left running unwatched.
    std::shared_ptr<process::PipeWriter> input = child->take_stdin();
    if (!input) return fail("no stdin");
    out = child->take_stdout();
    if (!out) return fail("no stdout");
    err = child->take_stderr();
    if (!err) return fail("no stderr");
    auto sent = input->write_all(wa_init_line(raw_utf8(*data_dir), *key, services.version),
                                 host->settings.write_timeout);
    if (!sent) return fail("WhatsApp did not start: " + sent.error().text());

    host->generation += 1;
    generation = host->generation;
    host->child = std::move(*child);
    host->stdin_pipe = std::move(input);
  }
  std::uint64_t pid = 0;
  {
    std::lock_guard lock(host->mutex);
    if (host->child) pid = host->child->id();
  }
  log::get(log_target)->info(log::with_fields("WhatsApp host started", {log::field("pid", pid)}));

  std::shared_ptr<process::PipeReader> out_reader = std::move(out);
  std::shared_ptr<process::PipeReader> err_reader = std::move(err);
  start_thread(host,
               [out_reader, services] { read_lines(*out_reader, services, handle_stdout_line); });
  start_thread(host,
               [err_reader, services] { read_lines(*err_reader, services, handle_stderr_line); });
  const auto started = Clock::now();
  start_thread(host, [host, services, started, generation] {
    watch_wa_exit(host, services, started, generation);
  });
  return {};
}

// Writes to a running host and never starts one. The shared pointer keeps the pipe usable if the
// watcher clears the record meanwhile, and the write, which may take the whole time limit, runs
// without the mutex.
Status send_wa_line(app::WaHost& host, std::string_view line) {
  std::shared_ptr<process::PipeWriter> input;
  std::uint64_t generation = 0;
  std::chrono::milliseconds timeout{};
  {
    std::lock_guard lock(host.mutex);
    if (!host.stdin_pipe) return fail("WhatsApp is not running");
    input = host.stdin_pipe;
    generation = host.generation;
    timeout = host.settings.write_timeout;
  }
  std::string bytes(line);
  bytes += '\n';
  auto written = input->write_all(bytes, timeout);
  if (!written) {
    // A host that stopped reading is ended; its watcher notices and restarts it.
    if (written.error().text().starts_with("timed out")) {
      std::lock_guard lock(host.mutex);
      if (host.generation == generation && host.child) host.child->kill();
    }
    return fail(written.error().text());
  }
  return {};
}

// The look and the start take the mutex separately, so the answer describes the moment before the
// start. It is also true during shutdown, when nothing starts.
Result<bool> wa_start(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services) {
  bool was_stopped = false;
  {
    std::lock_guard lock(host->mutex);
    was_stopped = !host->stdin_pipe;
  }
  if (auto started = start_wa_host(host, services); !started) return fail(started.error());
  return was_stopped;
}

Status wa_send(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services,
               std::string_view line) {
  // Checked before the start, so a refused line does not bring up a host.
  if (is_refused_wa_line(line)) return fail("invalid message");
  if (auto started = start_wa_host(host, services); !started) return fail(started.error());
  return send_wa_line(*host, line);
}

// No usable data folder and no vault both end this silently; only a failed start is logged.
void autostart_wa_host(const std::shared_ptr<app::WaHost>& host, const WaHostServices& services) {
  auto data_dir = wa_data_dir(services);
  if (!data_dir) return;
  if (!metadata_readable(*data_dir / "vault.bin")) return;
  if (auto started = start_wa_host(host, services); !started) {
    log::get(log_target)->warn("WhatsApp autostart failed: {}", started.error().text());
  }
}

WaHostServices wa_host_services(const platform::AppHandle& app) {
  WaHostServices services;
  services.resource_dir = platform::executable_folder;
  // Copied out, so the folder lookup does not depend on the handle's lifetime; the emit function
  // keeps its own copy of the handle.
  const std::string identifier = app.context().config.identifier;
  services.app_data_dir = [identifier]() -> Result<fs::path> {
    return paths::roaming_data_dir() / identifier;
  };
  services.version = app.context().config.version;
  services.emit = [app](const std::string& text) {
    json::Writer out;
    out.string(text);
    (void)app.emit("wa-msg", out.take());
  };
  services.sealing = platform::system_secret_sealing();
#ifdef _WIN32
  services.runtime_name = "node.exe";
#else
  services.runtime_name = "node";
#endif
  return services;
}

}  // namespace kav::toolbox
