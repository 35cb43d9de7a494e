// The package lives in a new folder under the user's temporary folder, whose access list
// gives the user alone access; the file is created new and, while the agent holds it,
// shared for reading only, so nobody writes to it between its download and its check.

#include "platform/updater/package_file.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/process/windows_error.h"

namespace kav::platform::updater {

Result<PackageFile> PackageFile::create(const std::filesystem::path& parent,
                                        std::string_view file_name) {
  std::error_code error;
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path(error) : parent;
  if (error) return fail(Error(error.message()));
  std::random_device random;
  PackageFile file;
  const auto folder =
      base / fmt::format("{}{:08x}{:08x}", package_folder_prefix, random(), random());
  // Fails when the name is taken: the folder is always a new one.
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    return fail(last_windows_error().wrap("cannot create the update folder"));
  }
  file.folder_ = folder;
  file.path_ = folder / file_name;
  HANDLE handle = CreateFileW(file.path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                              nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail(last_windows_error().wrap("cannot create the update package file"));
  }
  file.handle_ = handle;
  return file;
}

PackageFile::PackageFile(PackageFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})),
      size_(other.size_),
      handed_over_(other.handed_over_) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    close_and_remove();
    handle_ = std::exchange(other.handle_, nullptr);
    folder_ = std::exchange(other.folder_, {});
    path_ = std::exchange(other.path_, {});
    size_ = other.size_;
    handed_over_ = other.handed_over_;
  }
  return *this;
}

PackageFile::~PackageFile() {
  close_and_remove();
}

void PackageFile::close_and_remove() {
  if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
  if (folder_.empty() || handed_over_) return;
  DeleteFileW(path_.c_str());
  RemoveDirectoryW(folder_.c_str());
  folder_.clear();
}

Status PackageFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
    DWORD written = 0;
    if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) {
      return fail(last_windows_error().wrap("cannot write the update package"));
    }
    bytes.remove_prefix(written);
    size_ += written;
  }
  return Status{};
}

Status PackageFile::read_back(const std::function<void(std::string_view)>& piece) const {
  std::array<char, 64 * 1024> buffer{};
  LARGE_INTEGER at{};
  for (;;) {
    OVERLAPPED place{};
    place.Offset = at.LowPart;
    place.OffsetHigh = static_cast<DWORD>(at.HighPart);
    DWORD read = 0;
    if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &read, &place)) {
      if (GetLastError() == ERROR_HANDLE_EOF) return Status{};
      return fail(last_windows_error().wrap("cannot read the update package"));
    }
    if (read == 0) return Status{};
    piece(std::string_view(buffer.data(), read));
    at.QuadPart += read;
  }
}

void PackageFile::hand_over() {
  // The installer opens the file itself, for reading and sharing reads only: the agent's
  // handle, which may write, must be gone first.
  if (handle_ != nullptr) CloseHandle(std::exchange(handle_, nullptr));
  handed_over_ = true;
}

}  // namespace kav::platform::updater
