#pragma once

#include <string>
#include <string_view>

namespace kav::unicode {

// The text in lower case by the full Unicode case mapping, independent of any locale: a
// letter may become several ("İ" becomes "i" and a combining dot), and a capital sigma at
// the end of a word becomes the final form. Invalid UTF-8 arrives as U+FFFD.
std::string to_lower_full(std::string_view text);

}  // namespace kav::unicode
