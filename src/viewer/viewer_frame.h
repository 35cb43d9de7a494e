#pragma once

// The decoded pictures a viewer hands to the page: one `ViewerFrame` buffer per picture
// and a `FrameSlot` that keeps only the latest one.
//
// ViewerFrame bytes (all integers little-endian):
//   0  u32 width    4  u32 height    8  u32 sequence (1 for a decode thread's first)
//   12 u32 zero     16 Y plane: height rows of width bytes
//   then U and V: ceil(height/2) rows of ceil(width/2) bytes each

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_signal.h"

namespace kav::viewer {

using ViewerFrame = std::vector<std::uint8_t>;

inline constexpr std::size_t viewer_frame_header_size = 16;

// 16 + w*h + 2*ceil(w/2)*ceil(h/2).
std::size_t viewer_frame_size(std::uint32_t width, std::uint32_t height);

// One plane as a decoder hands it over: `rows` rows `stride` bytes apart, `span` bytes
// readable from `data`.
struct PlaneView {
  const std::uint8_t* data = nullptr;
  std::size_t stride = 0;
  std::size_t span = 0;
};

// Packs a picture tight. Rows are copied only as far as the plane's span reaches;
// anything past it is left zero, so a plane shorter than the layout is never over-read.
ViewerFrame pack_viewer_frame(std::uint32_t width, std::uint32_t height, std::uint32_t sequence,
                              const PlaneView& y, const PlaneView& u, const PlaneView& v);

// Wakes every waiter registered at the moment notify() runs. A waiter registers before it
// looks at the slot and keeps its wake-up until it waits, so a picture stored between the
// look and the wait is never missed.
class FrameNotifier {
 public:
  class Registration {
   public:
    Registration(FrameNotifier& notifier, std::shared_ptr<AsyncSignal> signal)
        : notifier_(&notifier), signal_(std::move(signal)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    // Until notified or `limit` has passed; false on time-out.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration limit);

   private:
    FrameNotifier* notifier_;
    std::shared_ptr<AsyncSignal> signal_;
  };

  std::unique_ptr<Registration> register_waiter();
  void notify_all();
  std::size_t waiter_count() const;

 private:
  void unregister(const std::shared_ptr<AsyncSignal>& signal);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<AsyncSignal>> waiters_;
};

struct FrameSlot {
  struct Latest {
    std::uint32_t sequence = 0;
    std::shared_ptr<const ViewerFrame> frame;
  };

  FrameNotifier notifier;
  std::mutex mutex;
  Latest latest;

  // Replaces the latest picture, then wakes the waiters (after the lock is released).
  void store(std::uint32_t sequence, std::shared_ptr<const ViewerFrame> frame);
  // A copy of the latest picture when its sequence differs from `after`.
  std::optional<ViewerFrame> copy_if_not(std::uint32_t after);
};

}  // namespace kav::viewer
