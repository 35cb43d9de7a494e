#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include "platform/system/spool_file.h"

namespace kav::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in `dir` is still the file open as `fd` (and not a file put in its place).
bool name_holds(int dir, const std::string& name, int fd) {
  struct stat named {};
  struct stat open {};
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open) == 0 && same_file(named, open);
}

// The process's umask without changing it: umask(2) can only be read by setting it, which
// another thread creating a file at that moment would see.
mode_t current_umask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Umask:")) {
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
    }
  }
  return 022;
}

std::unexpected<Error> fail_os() {
  return fail(Error::last_os());
}

}  // namespace

struct SpoolFile::State {
  Fd dir;
  Fd file;
  std::string name;
  SpoolFiles* registry = nullptr;
  // Guarded by the registry's mutex.
  bool removed = false;
  bool committed = false;
};

SpoolFile::SpoolFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

SpoolFile::SpoolFile(SpoolFile&& other) noexcept : state_(std::move(other.state_)) {}

SpoolFile::~SpoolFile() {
  if (!state_) return;
  bool remove = false;
  {
    std::lock_guard lock(state_->registry->mutex_);
    state_->registry->open_.erase(state_.get());
    remove = !state_->removed && !state_->committed;
  }
  if (remove && name_holds(state_->dir.get(), state_->name, state_->file.get())) {
    ::unlinkat(state_->dir.get(), state_->name.c_str(), 0);
  }
}

Result<std::optional<SpoolFile>> SpoolFile::create(const std::filesystem::path& folder,
                                                   std::string_view name, SpoolFiles& registry) {
  auto state = std::make_unique<State>();
  state->name = std::string(name);
  state->registry = &registry;
  state->dir = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state->dir) return fail_os();
  // Under the registry's lock, so that an exit that removes the spools meanwhile cannot
  // miss this one.
  std::lock_guard lock(registry.mutex_);
  if (registry.closed_) return fail("no new work file while the agent exits");
  state->file = Fd(::openat(state->dir.get(), state->name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!state->file) {
    if (errno == EEXIST) return std::optional<SpoolFile>();
    return fail_os();
  }
  // Another agent's sweep may have taken the new file for a leftover before the lock: then
  // the name no longer holds it, and the caller takes another name.
  if (::flock(state->file.get(), LOCK_EX | LOCK_NB) != 0 ||
      !name_holds(state->dir.get(), state->name, state->file.get())) {
    return std::optional<SpoolFile>();
  }
  registry.open_.insert(state.get());
  return std::optional<SpoolFile>(SpoolFile(std::move(state)));
}

Status SpoolFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n =
        ::pwrite(state_->file.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os();
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::size_t> SpoolFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(state_->file.get(), out.data() + done, out.size() - done,
                              static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os());
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Status SpoolFile::resize(std::uint64_t size) {
  while (::ftruncate(state_->file.get(), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return fail_os();
  }
  return {};
}

Status SpoolFile::commit(std::string_view target_name) {
  const std::string target(target_name);
  std::lock_guard lock(state_->registry->mutex_);
  if (state_->removed) return fail("no work file is kept while the agent exits");
  if (::fchmod(state_->file.get(), 0666 & ~current_umask()) != 0) return fail_os();
  if (!name_holds(state_->dir.get(), state_->name, state_->file.get())) {
    return fail(Error::os("the work file " + state_->name + " was moved", ENOENT));
  }
  if (::renameat(state_->dir.get(), state_->name.c_str(), state_->dir.get(), target.c_str()) != 0) {
    return fail_os();
  }
  state_->committed = true;
  state_->registry->open_.erase(state_.get());
  return {};
}

void SpoolFiles::remove_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (SpoolFile::State* state : open_) {
    if (name_holds(state->dir.get(), state->name, state->file.get())) {
      ::unlinkat(state->dir.get(), state->name.c_str(), 0);
    }
    state->removed = true;
  }
  open_.clear();
}

SpoolFiles& process_spool_files() {
  static SpoolFiles* const files = new SpoolFiles();  // used until the very exit
  return *files;
}

Result<std::size_t> remove_leftover_spool_files(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_spool_name) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return std::size_t{0};
    return fail(Error::last_os());
  }
  // The listing reads through a descriptor of its own; the checks go through `dir`.
  const int listing = ::dup(dir.get());
  if (listing < 0) return fail(Error::last_os());
  DIR* entries = ::fdopendir(listing);
  if (entries == nullptr) {
    const Error error = Error::last_os();
    ::close(listing);
    return fail(error);
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (!is_spool_name(name)) continue;
    // O_NOFOLLOW: a link of that name is not opened, and stays; O_NONBLOCK: a FIFO does
    // not hold the sweep.
    const Fd file(::openat(dir.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) continue;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A spool that a running agent writes holds its lock.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (name_holds(dir.get(), name, file.get()) && ::unlinkat(dir.get(), name.c_str(), 0) == 0) {
      ++removed;
    }
  }
  ::closedir(entries);
  return removed;
}

}  // namespace kav::platform
