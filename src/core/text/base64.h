#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kav::base64 {

// Standard alphabet with padding.
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);

// Accepts only the canonical form: the standard alphabet, padding to a multiple of
// four, no white space, and zero bits in the unused low bits of the last symbol.
Result<std::vector<std::uint8_t>> decode(std::string_view text);

// The same into `out`, which must have room for the decoded bytes (a text that decodes to
// more is refused); answers how many were written.
Result<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace kav::base64
