#pragma once

#include <optional>
#include <string>

namespace kav::env {

// The raw bytes of an environment variable; nullopt when it is not set. An empty
// value is a set variable.
std::optional<std::string> raw(const char* name);

// The value when the variable is set and its bytes are valid UTF-8 (the form in
// which an environment value counts as "valid Unicode"); otherwise nullopt.
std::optional<std::string> unicode(const char* name);

// The value when it is set, valid UTF-8 and not empty after trimming Unicode
// White_Space; the value is returned untrimmed.
std::optional<std::string> non_blank(const char* name);

}  // namespace kav::env
