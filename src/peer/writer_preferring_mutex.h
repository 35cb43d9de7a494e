#pragma once

#include <condition_variable>
#include <mutex>

namespace kav::peer {

// A blocking read/write lock that lets a waiting writer in before any reader that
// arrives after it. glibc's default rwlock prefers readers, so a session start
// (the only writer of the key slot) could wait forever behind a steady stream of
// seals and opens. Satisfies SharedMutex, so std::shared_lock and std::unique_lock
// work with it. Not recursive: a thread must not take the shared lock twice.
class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable readers_may_enter_;
  std::condition_variable writer_may_enter_;
  unsigned active_readers_ = 0;
  unsigned waiting_writers_ = 0;
  bool writer_active_ = false;
};

}  // namespace kav::peer
