// The spool is opened with no sharing, so nobody else opens, renames or deletes it while it
// is open; it is resized, renamed and deleted through its handle.

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/process/windows_error.h"
#include "platform/system/spool_file.h"

namespace kav::platform {

namespace {

// Call it directly after the failed call, before another API call can replace the thread's last
// error.
Status fail_windows() {
  return fail(last_windows_error());
}

// Needs the DELETE access that `create` asks for. The file goes when its handle closes, not at
// this call.
bool mark_for_deletion(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof(disposition)) != FALSE;
}

// Splits a 64-bit offset into two halves: 0x180000000 gives Offset 0x80000000 and OffsetHigh 1. On
// a handle opened without FILE_FLAG_OVERLAPPED, as here, the read or write starts at that offset
// and still finishes before the call returns.
OVERLAPPED at_offset(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset & 0xffffffffu);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

}  // namespace

// No spool name is kept, since deletion and renaming go through the handle; `folder` is there to
// build the target path in `commit`.
struct SpoolFile::State {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::filesystem::path folder;
  SpoolFiles* registry = nullptr;
  // Guarded by the registry's mutex.
  bool removed = false;
  bool committed = false;
};

SpoolFile::SpoolFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The moved-from spool is left with a null state, which its destructor skips. The State itself
// stays at its address, so the registry's pointer to it remains valid.
SpoolFile::SpoolFile(SpoolFile&& other) noexcept : state_(std::move(other.state_)) {}

SpoolFile::~SpoolFile() {
  if (!state_) return;
  bool remove = false;
  {
    std::lock_guard lock(state_->registry->mutex_);
    // Leaves the registry before the handle closes and the State is freed, so `remove_all` cannot
    // meet a dead entry.
    state_->registry->open_.erase(state_.get());
    remove = !state_->removed && !state_->committed;
  }
  // The mark has to come before CloseHandle, which carries the deletion out. A spool that
  // `remove_all` has handled is already marked, and a committed one must stay.
  if (remove) mark_for_deletion(state_->file);
  CloseHandle(state_->file);
}

Result<std::optional<SpoolFile>> SpoolFile::create(const std::filesystem::path& folder,
                                                   std::string_view name, SpoolFiles& registry) {
  auto state = std::make_unique<State>();
  state->folder = folder;
  state->registry = &registry;
  // The name is taken as UTF-8; a path made from plain chars would be read in the system's code
  // page.
  const std::filesystem::path path =
      folder / std::filesystem::path(std::u8string(name.begin(), name.end()));
  // Held from the check of `closed_` to the insertion, so `remove_all` either finds this spool in
  // the set or keeps it from being created.
  std::lock_guard lock(registry.mutex_);
  if (registry.closed_) return fail("no new work file while the agent exits");
  // CREATE_NEW fails on any name that exists, a link included, and never follows one.
  state->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (state->file == INVALID_HANDLE_VALUE) {
    // Saved at once, because GetFileAttributesW below can overwrite it.
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      return std::optional<SpoolFile>();
    }
    // A folder at the name answers "access denied".
    if (code == ERROR_ACCESS_DENIED &&
        GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
      return std::optional<SpoolFile>();
    }
    return fail(windows_error(code));
  }
  registry.open_.insert(state.get());
  return std::optional<SpoolFile>(SpoolFile(std::move(state)));
}

Status SpoolFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // WriteFile counts in a DWORD, so a large span goes in pieces of at most 1 GiB: 2.5 GiB takes
    // pieces of 1, 1 and 0.5 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    OVERLAPPED overlapped = at_offset(offset);
    DWORD written = 0;
    if (!WriteFile(state_->file, bytes.data(), chunk, &written, &overlapped)) return fail_windows();
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

Result<std::size_t> SpoolFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
    OVERLAPPED overlapped = at_offset(offset + done);
    DWORD read = 0;
    if (!ReadFile(state_->file, out.data() + done, chunk, &read, &overlapped)) {
      // A read that starts at or past the end can fail with this code where others succeed with 0
      // bytes. Both mean the end, and `done` holds what was read before it.
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      return fail(last_windows_error());
    }
    if (read == 0) break;
    done += read;
  }
  return done;
}

// Sets the length directly through the handle, with no file pointer to move first.
Status SpoolFile::resize(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(state_->file, FileEndOfFileInfo, &end, sizeof(end))) {
    return fail_windows();
  }
  return {};
}

// Holds the lock throughout, so the exit's removal comes wholly before or wholly after the rename.
// On any failure `committed` stays false and the destructor still deletes the file.
Status SpoolFile::commit(std::string_view target_name) {
  const std::wstring target = (state_->folder / std::filesystem::path(std::u8string(
                                                    target_name.begin(), target_name.end())))
                                  .wstring();
  std::lock_guard lock(state_->registry->mutex_);
  if (state_->removed) return fail("no work file is kept while the agent exits");
  FILE_BASIC_INFO basic{};
  // The structure also carries the file's times, so it is read, changed in one field and written
  // back.
  if (!GetFileInformationByHandleEx(state_->file, FileBasicInfo, &basic, sizeof(basic))) {
    return fail_windows();
  }
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
  // Zero would mean "leave the attributes as they are", and the file would stay hidden.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(state_->file, FileBasicInfo, &basic, sizeof(basic))) {
    return fail_windows();
  }
  // FILE_RENAME_INFO ends in the name: room for it and its terminating NUL.
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  // Counts bytes without the NUL: a path of 10 characters gives 20, while the copy below moves 22.
  // The extra two fit because the structure's size already includes one character of FileName.
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(rename->FileName, target.c_str(), name_bytes + sizeof(wchar_t));
  if (!SetFileInformationByHandle(state_->file, FileRenameInfo, rename,
                                  static_cast<DWORD>(buffer.size()))) {
    return fail_windows();
  }
  state_->committed = true;
  // Out of the set, so a later `remove_all` does not mark the finished download for deletion.
  state_->registry->open_.erase(state_.get());
  return {};
}

void SpoolFiles::remove_all() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (SpoolFile::State* state : open_) {
    // Gone once the handle closes, which the process's end does.
    mark_for_deletion(state->file);
    // Makes a later `commit` refuse and tells the destructor that the deletion is already marked.
    state->removed = true;
  }
  open_.clear();
}

SpoolFiles& process_spool_files() {
  // Never destroyed, so a spool that goes away during static destruction still finds a live mutex.
  static SpoolFiles* const files = new SpoolFiles();  // used until the very exit
  return *files;
}

Result<std::size_t> remove_leftover_spool_files(
    const std::filesystem::path& folder,
    const std::function<bool(std::string_view)>& is_spool_name) {
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &found,
                                   FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing folder counts as one without leftovers.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::size_t{0};
    return fail(windows_error(code));
  }
  std::size_t removed = 0;
  // `continue` in this loop jumps to its condition, so a skipped entry still moves the search on.
  do {
    // A link (a reparse point) and a folder stay; an open spool is shared with nobody, so
    // deleting it fails.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    const std::filesystem::path path = folder / found.cFileName;
    // The filter sees UTF-8, the form in which `create` takes names; the deletion uses the wide
    // path as found.
    const std::u8string name = std::filesystem::path(found.cFileName).u8string();
    if (!is_spool_name(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()))) {
      continue;
    }
    // A file that cannot be deleted is passed over without an error and is not counted.
    if (DeleteFileW(path.c_str())) ++removed;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return removed;
}

}  // namespace kav::platform
