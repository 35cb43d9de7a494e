// CREATE_NEW fails on any existing name; a folder at the name answers "access denied",
// which is told apart from a real denial by looking whether something is there.

#include <windows.h>

#include <algorithm>

#include "core/process/windows_error.h"
#include "platform/system/new_file.h"

namespace kav::platform {

namespace {

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool close() {
    if (!valid()) return true;
    BOOL ok = CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<NewFile> write_new_file(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes) {
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return NewFile::name_taken;
    if (code == ERROR_ACCESS_DENIED &&
        GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return NewFile::name_taken;
    }
    return fail(windows_error(code));
  }
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) {
      Error error = last_windows_error();
      file.close();
      DeleteFileW(path.c_str());
      return fail(std::move(error));
    }
    bytes = bytes.subspan(written);
  }
  if (!file.close()) {
    Error error = last_windows_error();
    DeleteFileW(path.c_str());
    return fail(std::move(error));
  }
  return NewFile::written;
}

}  // namespace kav::platform
