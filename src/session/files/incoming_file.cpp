#include "session/files/incoming_file.h"

#include <utility>

namespace kav::session {

Result<void> IncomingFile::write(std::span<const std::uint8_t> bytes) {
  if (!part_) {
    auto made = PartFile::create(name_);
    if (!made) return fail(made.error());
    part_.emplace(std::move(*made));
  }
  if (auto written = part_->write(bytes); !written) return written;
  digest_.update(bytes);
  written_bytes_ += bytes.size();
  return {};
}

Result<void> IncomingFile::write_next(std::span<const std::uint8_t> bytes) {
  if (next_index_ == 0) chunk_length_ = bytes.size();
  if (bytes.size() != chunk_length_ && !first_odd_index_) first_odd_index_ = next_index_;
  if (auto written = write(bytes); !written) return written;
  ++next_index_;
  return {};
}

Result<IncomingFile::Added> IncomingFile::add(std::uint64_t index,
                                              std::vector<std::uint8_t> bytes) {
  if (index >= slot_count_) return Added::dropped;
  if (index < next_index_) {
    if (first_odd_index_ && index > *first_odd_index_) return Added::dropped;
    const std::uint64_t start = index * chunk_length_;
    // Before the first chunk of another length every chunk has chunk_length_ bytes.
    const bool in_place =
        bytes.size() == chunk_length_ && (!first_odd_index_ || index < *first_odd_index_);
    const std::uint64_t reread = in_place ? written_bytes_ : start;
    if (rewinds_ == limits_.max_rewinds || reread > limits_.max_reread_bytes - reread_bytes_) {
      return Added::too_many_rewinds;
    }
    ++rewinds_;
    reread_bytes_ += reread;
    if (in_place) {
      if (auto written = part_->write_at(start, bytes); !written) return fail(written.error());
    }
    digest_ = Sha256();
    if (auto rewound = part_->rewind(reread, digest_); !rewound) return fail(rewound.error());
    if (in_place) return Added::stored;
    written_bytes_ = start;
    next_index_ = index;
    first_odd_index_.reset();
  }
  auto held = held_.find(index);
  const std::size_t replaced = held == held_.end() ? 0 : held->second.size();
  if (received_bytes() - replaced + bytes.size() > limits_.max_file_size_bytes) {
    return Added::too_large;
  }
  if (index > next_index_) {
    if ((held == held_.end() && held_.size() >= limits_.max_held_chunks) ||
        held_bytes_ - replaced + bytes.size() > limits_.max_held_bytes) {
      return Added::too_far_ahead;
    }
    held_bytes_ = held_bytes_ - replaced + bytes.size();
    if (held == held_.end()) {
      held_.emplace(index, std::move(bytes));
    } else {
      held->second = std::move(bytes);
    }
    return Added::stored;
  }
  if (auto written = write_next(bytes); !written) return fail(written.error());
  for (auto next = held_.begin(); next != held_.end() && next->first == next_index_;
       next = held_.erase(next)) {
    held_bytes_ -= next->second.size();
    if (auto written = write_next(next->second); !written) return fail(written.error());
  }
  return Added::stored;
}

Result<std::string> IncomingFile::finish() {
  for (auto next = held_.begin(); next != held_.end(); next = held_.erase(next)) {
    held_bytes_ -= next->second.size();
    if (auto written = write(next->second); !written) return fail(written.error());
  }
  if (!part_) {
    // Nothing arrived (an empty file): the empty temporary still has to exist.
    if (auto written = write({}); !written) return fail(written.error());
  }
  return digest_.finish_hex();
}

Result<std::filesystem::path> IncomingFile::commit() {
  if (!part_) return fail("nothing was written");
  return part_->commit();
}

}  // namespace kav::session
