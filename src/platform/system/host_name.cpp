#include "platform/system/host_name.h"

#include "core/env.h"
#include "core/text/unicode.h"
#include "platform/system/files.h"

namespace kav::platform {

std::string resolve_host_name(const std::filesystem::path& hostname_file) {
  if (auto name = env::unicode("COMPUTERNAME")) return *name;
  if (auto name = env::unicode("HOSTNAME")) return *name;
  auto text = read_whole_file(hostname_file);
  if (text && unicode::is_valid_utf8(*text)) return std::string(unicode::trim_white_space(*text));
  return "KAV-WORKSTATION";
}

}  // namespace kav::platform
