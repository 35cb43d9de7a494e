#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/new_file.h"

namespace kav::platform {

Result<NewFile> write_new_file(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return NewFile::name_taken;
    return fail(Error::last_os());
  }
  Error error;
  bool failed = false;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Error::last_os();
      failed = true;
      break;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && !failed && errno != EINTR) {
    error = Error::last_os();
    failed = true;
  }
  if (failed) {
    ::unlink(path.c_str());
    return fail(std::move(error));
  }
  return NewFile::written;
}

}  // namespace kav::platform
