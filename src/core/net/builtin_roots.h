#pragma once

#include <span>
#include <string_view>

namespace kav::tls {

// The built-in set of root certificate authorities, one PEM text each: the system's CA
// bundle as it was when the agent was built.
std::span<const std::string_view> builtin_root_pems();

}  // namespace kav::tls
