#pragma once

// A work file that collects a download before it takes its name. It is created exclusively
// and owner-only under a name nobody holds (never through a link that stands there), written,
// read and resized through its handle, and renamed into place through that handle (Windows)
// or through the folder it was made in once the name is seen to still hold it (Linux, which
// cannot rename by handle). It is removed on every way out that does not end in `commit`:
// its destructor; the process's exit, which runs no destructors (`SpoolFiles::remove_all`);
// and the next start, for what a crash left (`remove_leftover_spool_files`).
//
// Linux: O_CREAT|O_EXCL|O_NOFOLLOW with mode 0600, and an exclusive flock while it is open,
// so that the start-up sweep of another running agent leaves it alone; the committed file
// gets the mode any new download gets (0666 less the umask). Windows: CREATE_NEW, hidden,
// shared with nobody (a sweep cannot delete it while it is open); the committed file loses
// the hidden attribute.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>

#include "core/error.h"

namespace kav::platform {

class SpoolFiles;

class SpoolFile {
 public:
  // The OS side of one open spool (its handle, its folder and name).
  struct State;

  // Creates `name` in `folder`, which exists. Nothing when the name is taken: a file, a
  // folder or a link (a dangling one too) stands there, and is left as it is. The error is
  // the OS's, or a refusal once `registry` removed its spools for the process's exit.
  static Result<std::optional<SpoolFile>> create(const std::filesystem::path& folder,
                                                 std::string_view name, SpoolFiles& registry);

  SpoolFile(SpoolFile&& other) noexcept;
  SpoolFile& operator=(SpoolFile&&) = delete;
  ~SpoolFile();

  Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Fills `out` from `offset` on; answers how many bytes it read (fewer only at the end).
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);
  // Cuts the file back or extends it with zeros.
  Status resize(std::uint64_t size);
  // Gives the file `target_name` in its folder, replacing a file of that name. Afterwards
  // the spool is no more: its destructor leaves the file.
  Status commit(std::string_view target_name);

 private:
  explicit SpoolFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The open spools of a process. Only the exit uses the process's registry as a whole.
class SpoolFiles {
 public:
  SpoolFiles() = default;
  SpoolFiles(const SpoolFiles&) = delete;
  SpoolFiles& operator=(const SpoolFiles&) = delete;

  // Removes the name of every open spool (the work that writes one may go on, into a file
  // nobody sees), and refuses to create or commit spools from now on.
  void remove_all();

 private:
  friend class SpoolFile;
  std::mutex mutex_;
  std::unordered_set<SpoolFile::State*> open_;
  bool closed_ = false;
};

SpoolFiles& process_spool_files();

// Removes the regular files in `folder` whose names `is_spool_name` accepts and that no running
// process holds open as a spool; links (never followed), folders and anything else stay.
// Answers how many went; a missing folder holds none. The error is the OS's for the folder.
Result<std::size_t> remove_leftover_spool_files(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_spool_name);

}  // namespace kav::platform
