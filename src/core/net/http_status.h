#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kav::net {

// The standard reason phrase of a status code, in the IANA registry's long-standing
// wording ("Payload Too Large", "Unprocessable Entity", "I'm a teapot"); nullopt for a code
// without one.
std::optional<std::string_view> reason_phrase(unsigned status);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(unsigned status);

}  // namespace kav::net
