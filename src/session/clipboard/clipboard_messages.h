#pragma once

// The messages of the kav-clipboard channel: JSON objects tagged by "type".

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace kav::session {

struct ClipboardToggle {
  bool enabled = false;
};
struct ClipboardText {
  std::string text;
  // The sender's wall clock in milliseconds since the Unix epoch; not used on receipt.
  std::uint64_t timestamp = 0;
};

using ClipboardMessage = std::variant<ClipboardToggle, ClipboardText>;

// "type" and the fields in any order, other keys ignored; a missing field, a repeated key,
// a value of the wrong kind or an unknown "type" refuses the message.
Result<ClipboardMessage> read_clipboard_message(std::string_view text);

// Compact JSON, "type" first, then the fields in declaration order.
std::string write_clipboard_message(const ClipboardMessage& message);

// The wall clock now in milliseconds since the epoch; 0 before it.
std::uint64_t clipboard_timestamp_now();

}  // namespace kav::session
