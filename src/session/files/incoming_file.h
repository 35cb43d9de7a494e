#pragma once

// The receiving end of one accepted file. The file is its filled chunk slots in index order,
// whatever order and lengths the chunks come in and however often one comes again. Chunks
// that arrive in order are written to the work file and hashed as they are written, so a
// transfer holds no more memory than the few chunks that may arrive ahead of a missing one,
// whatever the file's size. A chunk sent again takes its slot's place in the work file: over
// the old bytes at the same length, else with the bytes after it moved. The digest is taken
// once: as the chunks are written in order, or, when a written chunk was replaced, by one
// reading of the work file at the end.
//
// Only the channel's handler uses an IncomingFile (one message at a time); the record that
// owns it may be dropped by the local user's decision at any time, which removes the work
// file with the last reference.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "session/files/received_files.h"

namespace kav::session {

struct IncomingFileLimits {
  // Payload bytes of one file.
  std::uint64_t max_file_size_bytes = std::uint64_t{2} << 30;
  // Chunks ahead of a missing one wait in memory: the transfers of a session together hold
  // no more than this many (empty ones count) and no more than this many bytes. The
  // channel is ordered: an honest sender never needs any.
  std::size_t max_held_chunks = 64;
  std::size_t max_held_bytes = std::size_t{1} << 20;
  // Where each written chunk lies is kept as runs of chunks of one length: one run for a
  // sender that cuts all its chunks to one size, one more for a short last chunk, a few
  // more for chunks sent again at another length. The transfers of a session together keep
  // no more than this many runs (24 bytes each).
  std::size_t max_length_runs = 4096;
  // A chunk sent again at another length moves the bytes written after it. A sender pays a
  // few bytes for that and the agent reads and writes the rest of the file, so the bytes
  // moved for all transfers of a session together stay within this.
  std::uint64_t max_moved_bytes = std::uint64_t{4} << 30;
};

// What the transfers of one session share out of the limits. Taken on the channel's
// handler; given back there, or by a record that the local user's decision dropped on a
// command's task, hence the lock.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(IncomingFileLimits limits = {}) : limits_(limits) {}

  const IncomingFileLimits& limits() const { return limits_; }
  // One more held chunk (`new_chunk`) or a held chunk replaced: `freed` bytes go, `bytes`
  // come; false, and nothing changes, when that would pass a bound.
  bool take_held(bool new_chunk, std::size_t freed, std::size_t bytes);
  void give_held(std::size_t chunks, std::size_t bytes);
  bool take_runs(std::size_t runs);
  void give_runs(std::size_t runs);
  // Moved bytes are spent for good.
  bool take_moved(std::uint64_t bytes);

 private:
  const IncomingFileLimits limits_;
  std::mutex mutex_;
  std::size_t held_chunks_ = 0;
  std::size_t held_bytes_ = 0;
  std::size_t runs_ = 0;
  std::uint64_t moved_bytes_ = 0;
};

class IncomingFile {
 public:
  enum class Added {
    stored,
    dropped,           // beyond the offered chunk count
    too_far_ahead,     // would hold more than the session's bound ahead of a missing chunk
    too_large,         // would pass the file size bound
    too_many_lengths,  // would keep more runs of chunk lengths than the session's bound
    too_much_moved,    // would move more bytes for resent chunks than the session's bound
  };

  IncomingFile(std::string cleaned_name, std::uint64_t slot_count,
               std::shared_ptr<ReceiveBudget> budget,
               platform::SpoolFiles& spools = platform::process_spool_files())
      : name_(std::move(cleaned_name)),
        slot_count_(slot_count),
        budget_(std::move(budget)),
        spools_(spools) {}
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  ~IncomingFile();

  // One chunk into slot `index`. The error is a work file that cannot be made, written or
  // read; anything but `stored` and `dropped` ends the transfer.
  Result<Added> add(std::uint64_t index, std::vector<std::uint8_t> bytes);

  // The total length of the filled slots.
  std::uint64_t received_bytes() const { return written_bytes_ + held_bytes_; }

  // At the end of the transfer: the held chunks are written in index order, the missing
  // ones skipped, and the digest of the file is answered (64 lower-case hex digits).
  Result<std::string> finish();

  // Renames the finished work file over the target.
  Result<std::filesystem::path> commit();

 private:
  // `count` chunks of `length` bytes each, one after the other.
  struct Run {
    std::uint64_t count;
    std::uint64_t length;
  };
  struct Place {
    std::size_t run;
    std::uint64_t index_in_run;
    std::uint64_t offset;
    std::uint64_t length;
  };

  Place locate(std::uint64_t index) const;
  Result<Added> replace_written(std::uint64_t index, std::span<const std::uint8_t> bytes);
  Result<Added> hold(std::uint64_t index, std::vector<std::uint8_t> bytes);
  // The next slot: written at the end, hashed while the digest follows the file.
  Result<Added> append(std::span<const std::uint8_t> bytes);
  Result<void> write_at_end(std::span<const std::uint8_t> bytes);
  // The bytes from `from` to the end of what is written, moved to start at `to`.
  Result<void> move_tail(std::uint64_t from, std::uint64_t to);
  Result<PartFile*> part();

  std::string name_;
  std::uint64_t slot_count_;
  std::shared_ptr<ReceiveBudget> budget_;
  platform::SpoolFiles& spools_;
  // Slots [0, next_index_) are all filled and written, in `runs_`.
  std::uint64_t next_index_ = 0;
  std::uint64_t written_bytes_ = 0;
  std::vector<Run> runs_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_;
  std::size_t held_bytes_ = 0;
  std::optional<PartFile> part_;  // made with the first write
  Sha256 digest_;
  // False once a written chunk was replaced: the digest is then taken at the end.
  bool digest_follows_ = true;
};

}  // namespace kav::session
