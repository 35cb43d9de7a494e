#include "core/process/windows_error.h"

#include <windows.h>

#include <fmt/format.h>

#include <string>

#include "core/text/unicode.h"
#include "core/text/wide_text.h"

namespace kav {

Error windows_error(unsigned long code) {
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    message =
        from_wide_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length));
    LocalFree(buffer);
  }
  message = std::string(unicode::trim_white_space(message));
  if (message.empty()) message = "Unknown error";
  return Error(fmt::format("{} (os error {})", message, code));
}

Error last_windows_error() {
  return windows_error(GetLastError());
}

}  // namespace kav
