/*
 * Packs decoded planes into one contiguous buffer and shares the newest buffer between a decode
 * thread and asynchronous readers. A reader registers with the notifier, looks at the slot and
 * waits only if it found nothing new. Storing a picture replaces the previous one and then wakes
 * the registered readers, so a slow reader skips pictures instead of queueing them.
 */
#include "viewer/viewer_frame.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::viewer {

namespace {

// Lowest byte first on any host: 1920 (0x780) becomes 80 07 00 00.
void put_u32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Copies `rows` rows of `width` bytes, stopping where the source span ends.
std::uint8_t* copy_plane(std::uint8_t* out, const PlaneView& plane, std::size_t width,
                         std::size_t rows) {
  // `out` moves on by a full row even when nothing is copied, so the next plane still starts at
  // its proper offset.
  for (std::size_t row = 0; row < rows; ++row, out += width) {
    if (plane.data == nullptr) continue;
    const std::size_t start = row * plane.stride;
    if (start >= plane.span) continue;
    // With stride 4, width 3 and a span of 5, row 1 starts at 4 and gets a single byte.
    const std::size_t n = std::min(width, plane.span - start);
    std::memcpy(out, plane.data + start, n);
  }
  return out;
}

}  // namespace

// Widened to size_t before multiplying, so the product is not cut to 32 bits. 5 x 3 gives 16 + 15
// + 2 * 3 * 2 = 43.
std::size_t viewer_frame_size(std::uint32_t width, std::uint32_t height) {
  const std::size_t w = width;
  const std::size_t h = height;
  const std::size_t cw = (w + 1) / 2;
  const std::size_t ch = (h + 1) / 2;
  return viewer_frame_header_size + w * h + 2 * cw * ch;
}

ViewerFrame pack_viewer_frame(std::uint32_t width, std::uint32_t height, std::uint32_t sequence,
                              const PlaneView& y, const PlaneView& u, const PlaneView& v) {
  // The zero fill matters: header bytes 12 to 15 and rows cut short by a span are not written
  // later.
  ViewerFrame frame(viewer_frame_size(width, height), 0);
  put_u32(frame.data(), width);
  put_u32(frame.data() + 4, height);
  put_u32(frame.data() + 8, sequence);
  const std::size_t cw = (std::size_t{width} + 1) / 2;
  const std::size_t ch = (std::size_t{height} + 1) / 2;
  std::uint8_t* out = frame.data() + viewer_frame_header_size;
  out = copy_plane(out, y, width, height);
  out = copy_plane(out, u, cw, ch);
  copy_plane(out, v, cw, ch);
  return frame;
}

// ---- notifier --------------------------------------------------------------------

std::unique_ptr<FrameNotifier::Registration> FrameNotifier::register_waiter() {
  auto signal = std::make_shared<AsyncSignal>();
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(signal);
  }
  return std::make_unique<Registration>(*this, std::move(signal));
}

// Each registration is good for one wake-up, since the list is emptied here. The signals fire
// after the lock is released, so a woken waiter can register again without contending for it.
void FrameNotifier::notify_all() {
  std::vector<std::shared_ptr<AsyncSignal>> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  // A signal keeps its wake-up for a waiter that has not started waiting yet.
  for (const auto& signal : woken) signal->notify();
}

std::size_t FrameNotifier::waiter_count() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

// Finds nothing to erase if notify_all has already taken the signal out, which is fine.
void FrameNotifier::unregister(const std::shared_ptr<AsyncSignal>& signal) {
  std::lock_guard lock(mutex_);
  std::erase(waiters_, signal);
}

// Uses a plain pointer to the notifier, which must therefore outlive its registrations.
FrameNotifier::Registration::~Registration() {
  notifier_->unregister(signal_);
}

boost::asio::awaitable<bool> FrameNotifier::Registration::wait(
    std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The first of the two to finish cancels the other; index 0 is the signal, index 1 the timer.
  auto first = co_await (signal_->wait() || timer.async_wait(boost::asio::use_awaitable));
  co_return first.index() == 0;
}

// ---- slot ------------------------------------------------------------------------

void FrameSlot::store(std::uint32_t sequence, std::shared_ptr<const ViewerFrame> frame) {
  {
    std::lock_guard lock(mutex);
    latest.sequence = sequence;
    latest.frame = std::move(frame);
  }
  notifier.notify_all();
}

std::optional<ViewerFrame> FrameSlot::copy_if_not(std::uint32_t after) {
  std::lock_guard lock(mutex);
  // Compares for difference, not order, so a counter that starts again at 1 still counts as new.
  if (!latest.frame || latest.sequence == after) return std::nullopt;
  // The bytes are copied under the lock, so a store() waits for the copy to finish.
  return *latest.frame;
}

}  // namespace kav::viewer
