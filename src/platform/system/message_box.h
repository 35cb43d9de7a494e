#pragma once

// The modal error box the start-up shows when the shell cannot be built.

#include <memory>
#include <string>

namespace kav::platform {

class MessageBoxLayer {
 public:
  virtual ~MessageBoxLayer() = default;
  // Shows a modal error box with no owner window and the single OK button; returns when
  // the user closes it. Both texts are NUL-terminated UTF-16 (core/text/wide_text.h).
  virtual void show_error_box(const std::u16string& text, const std::u16string& caption) = 0;
};

// MessageBoxW on Windows, a GtkMessageDialog on Linux (standard error when no display
// can be opened).
std::unique_ptr<MessageBoxLayer> make_message_box_layer();

}  // namespace kav::platform
