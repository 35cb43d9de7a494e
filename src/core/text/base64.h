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

}  // namespace kav::base64
