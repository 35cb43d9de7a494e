#include <windows.h>

#include <string>

#include "core/process/windows_error.h"
#include "platform/system/executable_folder.h"

namespace kav::platform {

Result<std::filesystem::path> executable_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(last_windows_error());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace kav::platform
