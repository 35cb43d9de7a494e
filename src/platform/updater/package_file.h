#pragma once

// An update package on disk, from its download to its installer: created exclusively and
// for the owner only, in a folder of its own made for it, and written and read back through
// the handle that created it. Dropping it removes the file and its folder, unless it was
// handed over to an installer that reads it later.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/error.h"

namespace kav::platform::updater {

// The folders of packages begin with this, so that a later run finds what an earlier one
// left behind.
inline constexpr std::string_view package_folder_prefix = "kav-connect-update-";

class PackageFile {
 public:
  // A new empty file named `file_name` in a new folder under `parent` (the temporary
  // folder when empty).
  static Result<PackageFile> create(const std::filesystem::path& parent,
                                    std::string_view file_name);

  PackageFile(PackageFile&& other) noexcept;
  PackageFile& operator=(PackageFile&& other) noexcept;
  ~PackageFile();

  // Appends the bytes.
  Status write(std::string_view bytes);
  // Reads the file from its start in pieces of at most 64 KiB.
  Status read_back(const std::function<void(std::string_view)>& piece) const;
  // Closes the handle and leaves the file and its folder for a program that reads the file
  // by its path; nothing removes them any more.
  void hand_over();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  PackageFile() = default;
  void close_and_remove();

#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
  bool handed_over_ = false;
};

// Removes the package folders under `parent` (the temporary folder when empty) that an
// earlier run left: one that crashed, or whose installer has finished with its file. A
// folder still in use (an installer reading from it, on Windows) stays.
void sweep_package_folders(const std::filesystem::path& parent);

}  // namespace kav::platform::updater
