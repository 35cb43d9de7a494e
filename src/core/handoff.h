#pragma once

// Hand-offs through a library the race checker does not see into. GLib and GStreamer are
// not built with the checker and order their threads with futexes of their own, so when
// our data reaches another thread through them (a callback's data, a closure queued on a
// main loop, a buffer a pad probe gets) the checker takes our accesses on the two sides for
// a race. Marking both ends shows it the order the library gives:
//   handed_over(p) on the giving side, once p is ready and before the library has it;
//   taken_over(p) where the library's callback gets p, before using it.
// Everything the giving thread did before handed_over(p) then comes before what the taking
// thread does after taken_over(p). A callback that uses p and gives it back to the library
// (which may free it on yet another thread) does both, as a Visit. Nothing outside the
// race-checked build.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kav::handoff {

inline void handed_over([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(data));
#endif
}

inline void taken_over([[maybe_unused]] const void* data) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(data));
#endif
}

// A callback's use of data the library holds: taken over for the scope, then handed back.
class Visit {
 public:
  explicit Visit(const void* data) : data_(data) { taken_over(data_); }
  ~Visit() { handed_over(data_); }
  Visit(const Visit&) = delete;
  Visit& operator=(const Visit&) = delete;

 private:
  const void* data_;
};

}  // namespace kav::handoff
