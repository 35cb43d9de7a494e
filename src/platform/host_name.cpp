#include "platform/host_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/env.h"
#include "core/unicode.h"

namespace kav::platform {

namespace {

// The whole file as UTF-8 text; nullopt when it cannot be read (a folder included)
// or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || !unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::string resolve_host_name(const std::filesystem::path& hostname_file) {
  if (auto name = env::unicode("COMPUTERNAME")) return *name;
  if (auto name = env::unicode("HOSTNAME")) return *name;
  if (auto text = read_utf8_file(hostname_file))
    return std::string(unicode::trim_white_space(*text));
  return "KAV-WORKSTATION";
}

}  // namespace kav::platform
