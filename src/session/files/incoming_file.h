#pragma once

// The receiving end of one accepted file: chunks are written to the temporary file as they
// arrive in order, and hashed as they are written, so a transfer holds no more memory than
// the few chunks that may arrive ahead of a missing one, whatever the file's size.
//
// Only the channel's handler uses an IncomingFile (one message at a time); the record that
// owns it may be dropped by the local user's decision at any time, which removes the
// temporary with the last reference.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "session/files/received_files.h"

namespace kav::session {

struct IncomingFileLimits {
  // Payload bytes of one file, written and held together.
  std::uint64_t max_file_size_bytes = std::uint64_t{2} << 30;
  // Chunks ahead of a missing one wait in memory, no more than this many (empty ones
  // count) and no more than this many bytes. The channel is ordered: an honest sender
  // never needs any.
  std::size_t max_held_chunks = 64;
  std::size_t max_held_bytes = std::size_t{1} << 20;
  // A chunk sent again after it was written replaces it (in its place when it has the
  // length of the one it replaces, else by cutting the file back to where it starts), and
  // the digest is taken again over what stays: no more than this many times per file, and
  // no more than this many bytes read back for it in all.
  std::size_t max_rewinds = 16;
  std::uint64_t max_reread_bytes = std::uint64_t{4} << 30;
};

class IncomingFile {
 public:
  enum class Added {
    stored,
    dropped,        // beyond the offered chunk count, or written already
    too_far_ahead,  // would hold more than the bound ahead of a missing chunk
    too_large,      // would pass the file size bound
    too_many_rewinds,
  };

  IncomingFile(std::string cleaned_name, std::uint64_t slot_count, IncomingFileLimits limits)
      : name_(std::move(cleaned_name)), slot_count_(slot_count), limits_(limits) {}

  // One chunk: written at once when it is the next one (with the held chunks it lets
  // through), held when it is ahead. A chunk held already is replaced by the newer one; a
  // chunk written already is too, where its place in the file is known (after chunks all
  // of one length, as a sender cuts them): over the old one when it has the same length,
  // else with the ones written after it dropped (they come again behind it). The error is
  // a temporary file that cannot be made or written.
  Result<Added> add(std::uint64_t index, std::vector<std::uint8_t> bytes);

  // Bytes written plus bytes held.
  std::uint64_t received_bytes() const { return written_bytes_ + held_bytes_; }

  // At the end of the transfer: the held chunks are written in index order, the missing
  // ones skipped, and the digest of everything written is answered (64 lower-case hex
  // digits). The error is a temporary file that cannot be made or written.
  Result<std::string> finish();

  // Renames the finished temporary over the target.
  Result<std::filesystem::path> commit();

 private:
  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write_next(std::span<const std::uint8_t> bytes);

  std::string name_;
  std::uint64_t slot_count_;
  IncomingFileLimits limits_;
  std::uint64_t next_index_ = 0;
  std::uint64_t written_bytes_ = 0;
  std::map<std::uint64_t, std::vector<std::uint8_t>> held_;
  std::size_t held_bytes_ = 0;
  // The length of chunk 0 and the first written chunk of another length, if any: chunk k
  // starts at k times that length up to that one.
  std::uint64_t chunk_length_ = 0;
  std::optional<std::uint64_t> first_odd_index_;
  std::size_t rewinds_ = 0;
  std::uint64_t reread_bytes_ = 0;
  std::optional<PartFile> part_;  // made with the first write
  Sha256 digest_;
};

}  // namespace kav::session
