#pragma once

// Paths and filesystem errors as the UI sees them: UTF-8 text (a Linux path that is not
// UTF-8 is converted lossily, so it can be written as JSON) and "{message} (os error {code})".

#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace kav::toolbox {

inline std::string path_text(const std::filesystem::path& path) {
  std::u8string text = path.u8string();
  return unicode::decode_utf8_lossy(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

inline std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace kav::toolbox
