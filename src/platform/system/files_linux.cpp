#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/system/files.h"

namespace kav::platform {

namespace fs = std::filesystem;

namespace {

Status prepare_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  if (folder.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return fail(Error::os(ec.value()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return fail(Error::last_os());
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0077) != 0) {
      ::chmod(folder.c_str(), st.st_mode & 0700);
    }
  }
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  std::string bytes;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error error = Error::last_os();
      ::close(fd);
      return fail(std::move(error));
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status replace_owner_only_file(const fs::path& path, std::string_view content) {
  const fs::path folder = path.parent_path();
  if (Status ready = prepare_folder(folder); !ready) return ready;

  std::string temp_name = (folder / (path.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file 0600 (less only when the umask says so), and the rename
  // keeps that mode.
  int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os());
  Status written = write_all(fd, content);
  if (written && ::fsync(fd) != 0) written = fail(Error::last_os());
  if (::close(fd) != 0 && written) written = fail(Error::last_os());
  if (written && ::rename(temp_name.c_str(), path.c_str()) != 0) written = fail(Error::last_os());
  if (!written) {
    ::unlink(temp_name.c_str());
    return written;
  }
  // The rename itself reaches the disk only with its folder.
  int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace kav::platform
