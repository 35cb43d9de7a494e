#pragma once

// Handing a web link to the user's browser and a folder to the file browser. The program
// that does it is started and forgotten: nothing waits for it, and a failure after it has
// started goes unnoticed. Windows: rundll32 with url.dll's protocol handler and explorer, by
// their full system paths; Linux: xdg-open. A scripted one (fake_shell_open.h) for tests.

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace kav::platform {

class ShellOpen {
 public:
  virtual ~ShellOpen() = default;
  // The link goes to the program as one argument, exactly as given. The error is the OS
  // error of the start (Linux: or that xdg-open is not installed).
  virtual Status open_url(std::string_view url) const = 0;
  virtual Status open_folder(const std::filesystem::path& folder) const = 0;
};

// The operating system's way.
const ShellOpen& system_shell_open();

}  // namespace kav::platform
