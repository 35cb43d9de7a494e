#include "session/files/incoming_file.h"

#include <algorithm>
#include <utility>

namespace kav::session {

namespace {

// Bytes moved and read back in pieces of this size.
constexpr std::size_t block_size = 64 * 1024;

}  // namespace

bool ReceiveBudget::take_held(bool new_chunk, std::size_t freed, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const std::size_t chunks = held_chunks_ + (new_chunk ? 1 : 0);
  const std::size_t total = held_bytes_ - freed + bytes;
  if ((new_chunk && chunks > limits_.max_held_chunks) || total > limits_.max_held_bytes) {
    return false;
  }
  held_chunks_ = chunks;
  held_bytes_ = total;
  return true;
}

void ReceiveBudget::give_held(std::size_t chunks, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  held_chunks_ -= chunks;
  held_bytes_ -= bytes;
}

bool ReceiveBudget::take_runs(std::size_t runs) {
  std::lock_guard lock(mutex_);
  if (runs > limits_.max_length_runs - runs_) return false;
  runs_ += runs;
  return true;
}

void ReceiveBudget::give_runs(std::size_t runs) {
  std::lock_guard lock(mutex_);
  runs_ -= runs;
}

bool ReceiveBudget::take_moved(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (bytes > limits_.max_moved_bytes - moved_bytes_) return false;
  moved_bytes_ += bytes;
  return true;
}

IncomingFile::~IncomingFile() {
  budget_->give_held(held_.size(), held_bytes_);
  budget_->give_runs(runs_.size());
}

Result<PartFile*> IncomingFile::part() {
  if (!part_) {
    auto made = PartFile::create(name_, spools_);
    if (!made) return fail(made.error());
    part_.emplace(std::move(*made));
  }
  return &*part_;
}

IncomingFile::Place IncomingFile::locate(std::uint64_t index) const {
  Place place{0, index, 0, 0};
  for (; place.run < runs_.size(); ++place.run) {
    const Run& run = runs_[place.run];
    if (place.index_in_run < run.count) break;
    place.index_in_run -= run.count;
    place.offset += run.count * run.length;
  }
  place.offset += place.index_in_run * runs_[place.run].length;
  place.length = runs_[place.run].length;
  return place;
}

Result<void> IncomingFile::write_at_end(std::span<const std::uint8_t> bytes) {
  auto file = part();
  if (!file) return fail(file.error());
  if (auto written = (*file)->write_at(written_bytes_, bytes); !written) return written;
  written_bytes_ += bytes.size();
  return {};
}

Result<IncomingFile::Added> IncomingFile::append(std::span<const std::uint8_t> bytes) {
  const bool same_run = !runs_.empty() && runs_.back().length == bytes.size();
  if (!same_run && !budget_->take_runs(1)) return Added::too_many_lengths;
  if (auto written = write_at_end(bytes); !written) {
    if (!same_run) budget_->give_runs(1);
    return fail(written.error());
  }
  if (same_run) {
    ++runs_.back().count;
  } else {
    runs_.push_back({1, bytes.size()});
  }
  if (digest_follows_) digest_.update(bytes);
  ++next_index_;
  return Added::stored;
}

Result<void> IncomingFile::move_tail(std::uint64_t from, std::uint64_t to) {
  PartFile& file = *part_;
  std::vector<std::uint8_t> block(block_size);
  const std::uint64_t size = written_bytes_ - from;
  auto copy = [&](std::uint64_t at, std::size_t n) -> Result<void> {
    auto read = file.read_at(from + at, std::span(block).first(n));
    if (!read) return fail(read.error());
    if (*read != n) return fail("the work file is shorter than what was written to it");
    return file.write_at(to + at, std::span(block).first(n));
  };
  if (to > from) {
    // Moving towards the end: the last block first, so nothing is overwritten unread.
    for (std::uint64_t end = size; end > 0;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, end));
      end -= n;
      if (auto copied = copy(end, n); !copied) return copied;
    }
  } else {
    for (std::uint64_t at = 0; at < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_size, size - at));
      if (auto copied = copy(at, n); !copied) return copied;
      at += n;
    }
  }
  return {};
}

Result<IncomingFile::Added> IncomingFile::replace_written(std::uint64_t index,
                                                          std::span<const std::uint8_t> bytes) {
  const Place place = locate(index);
  const std::uint64_t length = bytes.size();
  if (received_bytes() - place.length + length > budget_->limits().max_file_size_bytes) {
    return Added::too_large;
  }
  PartFile& file = *part_;
  if (length == place.length) {
    // The same bytes again (a sender that resends what it is not sure arrived) change
    // nothing, and the digest keeps following the file.
    std::vector<std::uint8_t> old(length);
    auto read = file.read_at(place.offset, old);
    if (!read) return fail(read.error());
    if (*read == length && std::ranges::equal(old, bytes)) return Added::stored;
    if (auto written = file.write_at(place.offset, bytes); !written) return fail(written.error());
    digest_follows_ = false;
    return Added::stored;
  }

  // The slot's run splits into the chunks before it, the chunk itself and the chunks after
  // it; neighbours of one length merge again.
  std::vector<Run> runs(runs_.begin(), runs_.begin() + static_cast<std::ptrdiff_t>(place.run));
  auto push = [&runs](Run run) {
    if (run.count == 0) return;
    if (!runs.empty() && runs.back().length == run.length) {
      runs.back().count += run.count;
    } else {
      runs.push_back(run);
    }
  };
  const Run& split = runs_[place.run];
  push({place.index_in_run, split.length});
  push({1, length});
  push({split.count - place.index_in_run - 1, split.length});
  for (std::size_t i = place.run + 1; i < runs_.size(); ++i) push(runs_[i]);
  if (runs.size() > runs_.size() && !budget_->take_runs(runs.size() - runs_.size())) {
    return Added::too_many_lengths;
  }
  const std::uint64_t tail_start = place.offset + place.length;
  if (!budget_->take_moved(written_bytes_ - tail_start)) {
    if (runs.size() > runs_.size()) budget_->give_runs(runs.size() - runs_.size());
    return Added::too_much_moved;
  }
  if (runs.size() < runs_.size()) budget_->give_runs(runs_.size() - runs.size());
  runs_ = std::move(runs);

  const std::uint64_t new_tail_start = place.offset + length;
  if (auto moved = move_tail(tail_start, new_tail_start); !moved) return fail(moved.error());
  if (auto written = file.write_at(place.offset, bytes); !written) return fail(written.error());
  written_bytes_ = written_bytes_ - place.length + length;
  if (length < place.length) {
    if (auto cut = file.resize(written_bytes_); !cut) return fail(cut.error());
  }
  digest_follows_ = false;
  return Added::stored;
}

Result<IncomingFile::Added> IncomingFile::hold(std::uint64_t index,
                                               std::vector<std::uint8_t> bytes) {
  auto held = held_.find(index);
  const bool new_chunk = held == held_.end();
  const std::size_t replaced = new_chunk ? 0 : held->second.size();
  if (received_bytes() - replaced + bytes.size() > budget_->limits().max_file_size_bytes) {
    return Added::too_large;
  }
  if (!budget_->take_held(new_chunk, replaced, bytes.size())) return Added::too_far_ahead;
  held_bytes_ = held_bytes_ - replaced + bytes.size();
  if (new_chunk) {
    held_.emplace(index, std::move(bytes));
  } else {
    held->second = std::move(bytes);
  }
  return Added::stored;
}

Result<IncomingFile::Added> IncomingFile::add(std::uint64_t index,
                                              std::vector<std::uint8_t> bytes) {
  if (index >= slot_count_) return Added::dropped;
  if (index < next_index_) return replace_written(index, bytes);
  if (index > next_index_) return hold(index, std::move(bytes));
  if (received_bytes() + bytes.size() > budget_->limits().max_file_size_bytes) {
    return Added::too_large;
  }
  auto appended = append(bytes);
  if (!appended || *appended != Added::stored) return appended;
  // The chunks held behind this one follow it now.
  for (auto next = held_.begin(); next != held_.end() && next->first == next_index_;) {
    auto stored = append(next->second);
    if (!stored || *stored != Added::stored) return stored;
    held_bytes_ -= next->second.size();
    budget_->give_held(1, next->second.size());
    next = held_.erase(next);
  }
  return Added::stored;
}

Result<std::string> IncomingFile::finish() {
  // What is still held lies beyond a missing chunk: it goes in without it, and the slots'
  // places matter no more.
  for (auto next = held_.begin(); next != held_.end(); next = held_.erase(next)) {
    if (auto written = write_at_end(next->second); !written) return fail(written.error());
    if (digest_follows_) digest_.update(next->second);
    held_bytes_ -= next->second.size();
    budget_->give_held(1, next->second.size());
  }
  // Nothing arrived (an empty file): the empty work file still has to exist.
  auto file = part();
  if (!file) return fail(file.error());
  if (digest_follows_) return digest_.finish_hex();
  Sha256 digest;
  std::vector<std::uint8_t> block(block_size);
  for (std::uint64_t at = 0; at < written_bytes_;) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_size, written_bytes_ - at));
    auto read = (*file)->read_at(at, std::span(block).first(n));
    if (!read) return fail(read.error());
    if (*read != n) return fail("the work file is shorter than what was written to it");
    digest.update(std::span(block).first(n));
    at += n;
  }
  return digest.finish_hex();
}

Result<std::filesystem::path> IncomingFile::commit() {
  if (!part_) return fail("nothing was written");
  return part_->commit();
}

}  // namespace kav::session
