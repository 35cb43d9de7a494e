/*
 * Keeps an update package on disk through one POSIX descriptor, from creation to removal or
 * handover. A non-empty folder_ marks an object that owns something on disk; the destructor and
 * move assignment both clean up through close_and_remove(), which relies on that mark. Writes
 * append at the descriptor's position, while reading back uses offsets of its own.
 */
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/updater/package_file.h"

namespace kav::platform::updater {

Result<PackageFile> PackageFile::create(const std::filesystem::path& parent,
                                        std::string_view file_name) {
  std::error_code error;
  const std::filesystem::path base =
      parent.empty() ? std::filesystem::temp_directory_path(error) : parent;
  if (error) return fail(Error(error.message()));
  // mkdtemp makes the folder 0700 under a name nobody held.
  std::string folder = (base / package_folder_prefix).string() + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return fail(Error::last_os().wrap("cannot create the update folder"));
  }
  PackageFile file;
  file.folder_ = folder;
  file.path_ = file.folder_ / file_name;
  // O_EXCL refuses a name that already exists, and O_CLOEXEC keeps the descriptor out of programs
  // this process executes.
  file.fd_ = ::open(file.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd_ < 0) {
    Error failure = Error::last_os().wrap("cannot create the update package file");
    return fail(std::move(failure));  // the folder goes with `file`
  }
  return file;
}

// Exchanging with empty values, not just moving, guarantees the source has no folder, so its
// destructor does not delete the package now held here.
PackageFile::PackageFile(PackageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_(std::exchange(other.folder_, {})),
      path_(std::exchange(other.path_, {})),
      size_(other.size_),
      handed_over_(other.handed_over_) {}

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  // Without this check, self-assignment would delete the object's own package.
  if (this != &other) {
    close_and_remove();
    fd_ = std::exchange(other.fd_, -1);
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
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (folder_.empty() || handed_over_) return;
  ::unlink(path_.c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

Status PackageFile::write(std::string_view bytes) {
  // write() may take fewer bytes than asked: if 4096 of 5000 go out, the next round sends the
  // remaining 904. After a failure size_ still counts what was written.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os().wrap("cannot write the update package"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
  return Status{};
}

Status PackageFile::read_back(const std::function<void(std::string_view)>& piece) const {
  std::array<char, 64 * 1024> buffer{};
  off_t at = 0;
  for (;;) {
    // pread leaves the file position alone, so later writes still append. A 150000-byte file
    // typically arrives as 65536, 65536 and 18928 bytes; each view is valid only during its call,
    // as the buffer is reused.
    const ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os().wrap("cannot read the update package"));
    if (n == 0) return Status{};
    piece(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
}

// The path stays readable through path(), but write() and read_back() fail from here on, as fd_ is
// -1.
void PackageFile::hand_over() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  handed_over_ = true;
}

}  // namespace kav::platform::updater
