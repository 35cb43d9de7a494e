#pragma once

#include <filesystem>
#include <string>

namespace kav::platform {

inline constexpr const char* default_hostname_file = "/etc/hostname";

// The host name the agent reports: COMPUTERNAME, else HOSTNAME (each when set and
// valid UTF-8, used untrimmed, empty allowed), else the host-name file trimmed of
// Unicode white space, else "KAV-WORKSTATION". Worked out anew on every call.
std::string resolve_host_name(const std::filesystem::path& hostname_file = default_hostname_file);

}  // namespace kav::platform
