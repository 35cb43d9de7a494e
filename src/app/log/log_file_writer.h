#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/error.h"

namespace kav::app {

// The size cap of kav-connect.log: a line that would take the file beyond it empties
// the file first. A file of exactly this size is still kept.
inline constexpr std::uint64_t kLogFileCap = 5'242'880;

// An open file descriptor, closed with the object.
class LogFileHandle {
 public:
  explicit LogFileHandle(int fd) : fd_(fd) {}
  LogFileHandle(LogFileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LogFileHandle& operator=(LogFileHandle&& other) noexcept;
  LogFileHandle(const LogFileHandle&) = delete;
  LogFileHandle& operator=(const LogFileHandle&) = delete;
  ~LogFileHandle();

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Opens the log for writing: created when missing (owner-only), emptied when present.
// Appending keeps the lines of two instances that share one file from overwriting
// each other.
Result<LogFileHandle> open_log_file(const std::filesystem::path& path);

// Moves kav-connect.log to kav-connect.old.log in the same folder, replacing an older
// one. A failure (for example when there is no current file) is ignored.
void rotate_log_file(const std::filesystem::path& path);

struct LogFileWriterSettings {
  // While the file is missing after a failed re-creation, later lines try to create
  // it again, at most this often.
  std::chrono::steady_clock::duration reopen_interval = std::chrono::seconds(1);
};

// The file sink's writer: one per process, its writes serialised by its own lock.
class LogFileWriter {
 public:
  LogFileWriter(LogFileHandle file, std::filesystem::path path,
                LogFileWriterSettings settings = {});

  // Writes one whole formatted line, emptying the file first when the line would take
  // it beyond the cap. Failures lose the line (or its rest) silently; the whole
  // length is always reported as written.
  std::size_t write(std::span<const char> line);

  std::uint64_t bytes_written() const;
  bool has_file() const;

 private:
  // Re-creates the file; on success the count starts from 0.
  void reopen(std::chrono::steady_clock::time_point now);

  mutable std::mutex mutex_;
  std::optional<LogFileHandle> file_;
  std::filesystem::path path_;
  std::uint64_t bytes_written_ = 0;
  LogFileWriterSettings settings_;
  std::chrono::steady_clock::time_point last_reopen_{};
};

}  // namespace kav::app
