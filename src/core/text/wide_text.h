#pragma once

// Texts in the form Windows calls take them: UTF-16 code units. Kept portable so that the
// conversions are tested everywhere.

#include <string>
#include <string_view>

namespace kav {

// The text as UTF-16 code units (code points above U+FFFF as surrogate pairs) followed by
// one 0 unit; an empty text gives the single 0 unit. Invalid UTF-8 arrives as U+FFFD.
std::u16string to_wide_nul(std::string_view text);

// UTF-16 code units as UTF-8, every unpaired surrogate replaced by U+FFFD. Stops at the
// first 0 unit, if any.
std::string from_wide_lossy(std::u16string_view units);

}  // namespace kav
