#pragma once

// The system clipboard's text, as the hosted session's clipboard worker reads and writes it.
// Only Unicode text is handled; other formats are never read or written.
//
// A backend is used from one thread at a time (the worker's own). Either call may fail,
// for instance while another program holds the clipboard open.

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
};

// The backend of the OS the agent runs on; fails when the clipboard cannot be reached at
// all (on Linux: no X display).
Result<std::unique_ptr<Clipboard>> make_clipboard();

}  // namespace kav::platform
