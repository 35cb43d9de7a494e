#pragma once

// The system clipboard's text, as the hosted session's clipboard worker reads and writes it.
// Only Unicode text is handled; other formats are never read or written.
//
// A backend is used from one thread at a time (the worker's own), except abandon_reads.
// Either call may fail, for instance while another program holds the clipboard open.
//
// The clipboard's text comes from another program, which may be hostile: a read is bounded
// in time and size, and a text past either bound reads as no text.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kav::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The clipboard's text as UTF-8; nullopt when it holds no text (or none that is valid
  // UTF-8 once converted).
  virtual Result<std::optional<std::string>> get_text() = 0;

  // Replaces the clipboard's contents with the text (an empty text is placed as an empty
  // string). The text is valid UTF-8.
  virtual Status set_text(std::string_view text) = 0;

  // Ends a get_text in progress on another thread at once with no text, and makes every
  // later get_text answer no text without asking the clipboard's owner. Never waits; may
  // be called from any thread. Backends that have no way to end a read early (the Win32
  // clipboard, whose own time-out applies while another program renders the text) keep
  // this default, which does nothing.
  virtual void abandon_reads() {}
};

struct ClipboardReadLimits {
  // The whole of one get_text, however the owner answers.
  std::chrono::milliseconds deadline{2000};
  // A text longer than this, in UTF-8 bytes, reads as no text; reading stops once the
  // owner has given more than this.
  std::size_t max_bytes = 128 * 1024;
};

// The backend of the OS the agent runs on; fails when the clipboard cannot be reached at
// all (on Linux: no X display).
Result<std::unique_ptr<Clipboard>> make_clipboard(const ClipboardReadLimits& limits = {});

}  // namespace kav::platform
