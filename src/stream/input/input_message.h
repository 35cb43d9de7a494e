#pragma once

// The texts of the kav-input channel: one JSON object per message, its "type" key (in any
// position) naming the variant. Every field listed is required; `code`, the modifier
// flags and `seq` are the sender's and are carried unused.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

namespace kav::stream {

struct MouseMove {
  std::uint64_t monitor_index = 0;
  double x = 0;  // fraction of the display's width: 0 the left pixel, 1 the right one
  double y = 0;
  std::uint64_t seq = 0;
  bool operator==(const MouseMove&) const = default;
};

struct MouseButton {
  std::uint64_t monitor_index = 0;
  std::string button;  // "left", "right", "middle"
  std::string action;  // "down", "up", "dblclick"
  double x = 0;
  double y = 0;
  std::uint64_t seq = 0;
  bool operator==(const MouseButton&) const = default;
};

struct MouseWheel {
  std::uint64_t monitor_index = 0;
  std::int32_t delta_x = 0;  // Windows wheel units: 120 a notch, positive right or forward
  std::int32_t delta_y = 0;
  double x = 0;
  double y = 0;
  std::uint64_t seq = 0;
  bool operator==(const MouseWheel&) const = default;
};

struct KeyEvent {
  std::string action;  // exactly "up" releases; anything else presses
  std::uint16_t vk_code = 0;
  std::string code;
  bool extended = false;
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  std::uint64_t seq = 0;
  bool operator==(const KeyEvent&) const = default;
};

struct ReleaseAllKeys {
  bool operator==(const ReleaseAllKeys&) const = default;
};

using InputMessage = std::variant<MouseMove, MouseButton, MouseWheel, KeyEvent, ReleaseAllKeys>;

// The strict reading: an unknown or missing "type", a missing field, a repeated key, a
// value of the wrong kind or range, or text after the object refuses the message with
// the reader's description. An array of the type followed by the fields in order is
// taken in place of the object.
Result<InputMessage> parse_input_message(std::string_view text);

}  // namespace kav::stream
