#pragma once

// Texts in the form Windows calls take them: UTF-16 code units ending in one 0 unit.

#include <string>
#include <string_view>

namespace kav::platform {

// UTF-16 code units of the text (code points above U+FFFF as surrogate pairs) and one
// 0 unit; an empty text gives the single 0 unit. Invalid UTF-8 becomes U+FFFD.
std::u16string to_wide_nul(std::string_view text);

// Back to UTF-8, without the terminating 0 unit; an unpaired surrogate becomes U+FFFD.
std::string from_wide(std::u16string_view text);

}  // namespace kav::platform
