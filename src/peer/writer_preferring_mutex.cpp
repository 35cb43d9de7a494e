#include "peer/writer_preferring_mutex.h"

namespace kav::peer {

void WriterPreferringMutex::lock() {
  std::unique_lock guard(mutex_);
  ++waiting_writers_;
  writer_may_enter_.wait(guard, [&] { return !writer_active_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_active_ = true;
}

bool WriterPreferringMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (writer_active_ || active_readers_ != 0) return false;
  writer_active_ = true;
  return true;
}

void WriterPreferringMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    writer_active_ = false;
  }
  // Another waiting writer goes first; readers re-check and wait again if so.
  writer_may_enter_.notify_one();
  readers_may_enter_.notify_all();
}

void WriterPreferringMutex::lock_shared() {
  std::unique_lock guard(mutex_);
  readers_may_enter_.wait(guard, [&] { return !writer_active_ && waiting_writers_ == 0; });
  ++active_readers_;
}

bool WriterPreferringMutex::try_lock_shared() {
  std::lock_guard guard(mutex_);
  if (writer_active_ || waiting_writers_ != 0) return false;
  ++active_readers_;
  return true;
}

void WriterPreferringMutex::unlock_shared() {
  bool last = false;
  {
    std::lock_guard guard(mutex_);
    last = --active_readers_ == 0 && waiting_writers_ != 0;
  }
  if (last) writer_may_enter_.notify_one();
}

}  // namespace kav::peer
