// Desktop duplication on X11: MIT-SHM grabs of the monitor's rectangle of the root window.
// XDamage on the root window tells whether the rectangle changed, so an unchanged screen
// answers "no new frame" after the time-out as DXGI does; a changed monitor layout
// (added, removed, moved, resized) answers "access lost" so that the caller re-opens.

#include "platform/capture/desktop_duplication.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/x11/x11_connection.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>

// Xlib's Status is a macro for int; ours is the error type.
#undef Status

namespace kav::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How stale the layout may be before a capture notices that it changed.
constexpr auto layout_check_period = std::chrono::milliseconds(250);

// Grab images kept attached for reuse: 8 MB each at 1920x1080.
constexpr std::size_t pooled_images = 3;

struct XFreeRectangles {
  void operator()(XRectangle* rectangles) const { XFree(rectangles); }
};

// The memory of one shared segment in this process. Frames that were grabbed into it hold
// it, so it outlives the server's attachment (and the connection) while they do.
struct ShmMemory {
  ShmMemory() = default;
  ~ShmMemory() {
    if (address != nullptr) shmdt(address);
  }
  ShmMemory(const ShmMemory&) = delete;
  ShmMemory& operator=(const ShmMemory&) = delete;

  char* address = nullptr;
  // Set while a frame views the memory: the server must not grab into it then.
  std::atomic<bool> lent{false};
};

// One shared-memory image of a monitor's size, attached to the server.
class ShmImage {
 public:
  static Result<std::unique_ptr<ShmImage>> create(x11::Connection& connection, std::uint32_t width,
                                                  std::uint32_t height) {
    Display* d = connection.get();
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    auto image = std::make_unique<ShmImage>(d);
    image->image_ = XShmCreateImage(d, visual, static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &image->segment_, width, height);
    if (image->image_ == nullptr) return fail("XShmCreateImage failed");
    const XImage& x = *image->image_;
    // The frame is BGRA in memory: only a 32-bit little-endian true-colour layout is that.
    if (x.bits_per_pixel != 32 || x.byte_order != LSBFirst || x.red_mask != 0xFF0000 ||
        x.green_mask != 0xFF00 || x.blue_mask != 0xFF) {
      return fail(fmt::format("X screen of {} is not 32-bit BGRX", connection.name()));
    }
    const std::size_t bytes = static_cast<std::size_t>(x.bytes_per_line) * height;
    image->segment_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (image->segment_.shmid < 0) return fail(Error::os("shmget", errno));
    void* address = shmat(image->segment_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      int code = errno;
      shmctl(image->segment_.shmid, IPC_RMID, nullptr);
      return fail(Error::os("shmat", code));
    }
    image->memory_->address = static_cast<char*>(address);
    image->segment_.shmaddr = image->memory_->address;
    image->image_->data = image->segment_.shmaddr;
    image->segment_.readOnly = False;
    XShmAttach(d, &image->segment_);
    const int error = connection.sync_and_take_error();
    // Marked for removal now that both sides are attached: it goes when both let go.
    shmctl(image->segment_.shmid, IPC_RMID, nullptr);
    if (error != 0) {
      return fail(fmt::format("XShmAttach failed on {} (X error {})", connection.name(), error));
    }
    image->attached_ = true;
    return image;
  }

  explicit ShmImage(Display* display) : display_(display), memory_(std::make_shared<ShmMemory>()) {}
  ~ShmImage() {
    if (attached_) XShmDetach(display_, &segment_);
    if (image_ != nullptr) XDestroyImage(image_);  // the data is the segment, not freed here
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  XImage* image() const { return image_; }
  bool lent() const { return memory_->lent.load(std::memory_order_acquire); }

  // The grabbed pixels for a frame, without a copy. The image is not grabbed into again
  // until the last copy of the returned pointer is gone.
  std::shared_ptr<const std::uint8_t> lend() {
    memory_->lent.store(true, std::memory_order_relaxed);
    std::shared_ptr<ShmMemory> memory = memory_;
    const auto* pixels = reinterpret_cast<const std::uint8_t*>(memory->address);
    return {pixels, [memory = std::move(memory)](const std::uint8_t*) {
              memory->lent.store(false, std::memory_order_release);
            }};
  }

 private:
  Display* display_;
  std::shared_ptr<ShmMemory> memory_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

class X11DesktopDuplicator final : public DesktopDuplicator {
 public:
  X11DesktopDuplicator(std::vector<MonitorInfo> displays, std::chrono::milliseconds timeout)
      : displays_(std::move(displays)), timeout_(timeout) {}

  ~X11DesktopDuplicator() override {
    drop_images();
    if (connection_) {
      if (parts_ != 0) XFixesDestroyRegion(connection_->get(), parts_);
      if (damage_ != 0) XDamageDestroy(connection_->get(), damage_);
    }
  }

  const std::vector<MonitorInfo>& displays() const override { return displays_; }
  std::uint64_t current_index() const override { return current_index_; }
  std::uint64_t open_count() const override { return open_count_; }

  Status open_output_duplication(std::uint64_t index) override {
    if (auto connected = connect(); !connected) return connected;
    auto listed = x11::xrandr_monitors(connection_->get(), connection_->name());
    if (!listed) return fail(listed.error());
    if (listed->empty()) return fail("No active X desktop outputs found");
    displays_ = std::move(*listed);
    current_index_ = std::min<std::uint64_t>(index, displays_.size() - 1);
    const MonitorInfo& chosen = displays_[current_index_];

    auto image = ShmImage::create(*connection_, chosen.width, chosen.height);
    if (!image) return fail(image.error());
    drop_images();
    images_.push_back(std::move(*image));
    area_ = chosen;
    layout_ = displays_;
    next_layout_check_ = Clock::now() + layout_check_period;
    first_frame_ = true;
    ++open_count_;
    return {};
  }

  Result<CaptureOutcome> capture_desktop_frame() override {
    if (images_.empty()) {
      if (auto opened = open_output_duplication(current_index_); !opened) {
        return fail(opened.error());
      }
      if (images_.empty()) return fail("Duplication missing");
    }
    Display* d = connection_->get();

    // What a DXGI duplication loses on a mode change: the layout it was opened for. Asked
    // at most every layout_check_period: the question is a round trip to the server.
    const auto now = Clock::now();
    if (now >= next_layout_check_) {
      next_layout_check_ = now + layout_check_period;
      auto layout = x11::xrandr_monitors(d, connection_->name());
      if (!layout || *layout != layout_) {
        drop_images();
        (void)open_output_duplication(current_index_);
        return CaptureOutcome(AccessLost{});
      }
    }

    if (!first_frame_) {
      auto changed = wait_for_damage();
      if (!changed) return fail(changed.error());
      if (!*changed) return CaptureOutcome(NoNewFrame{});
    }
    auto grab = image_to_grab_into();
    if (!grab) return fail(grab.error());
    ShmImage& target = **grab;
    // Changes from here on belong to the next frame.
    emptied_at_ = NextRequest(d);
    XDamageSubtract(d, damage_, 0, 0);
    if (!XShmGetImage(d, DefaultRootWindow(d), target.image(), area_.x, area_.y, AllPlanes)) {
      connection_->sync_and_take_error();
      return fail(fmt::format("XShmGetImage failed on {}", connection_->name()));
    }
    first_frame_ = false;

    const XImage& image = *target.image();
    CapturedFrame frame;
    frame.width = area_.width;
    frame.height = area_.height;
    frame.stride = 4 * area_.width;
    if (static_cast<std::uint32_t>(image.bytes_per_line) == frame.stride) {
      frame.shared = target.lend();
    } else {
      // Padded rows (not seen with 32-bit pixels, which need no pad): a tight copy.
      frame.bytes.resize(static_cast<std::size_t>(frame.stride) * frame.height);
      const auto* source = reinterpret_cast<const std::uint8_t*>(image.data);
      for (std::uint32_t y = 0; y < frame.height; ++y) {
        std::memcpy(frame.bytes.data() + static_cast<std::size_t>(y) * frame.stride,
                    source + static_cast<std::size_t>(y) * image.bytes_per_line, frame.stride);
      }
    }
    return CaptureOutcome(std::move(frame));
  }

 private:
  // The connection and its damage tracking live as long as the duplicator; opens only
  // replace the image.
  Status connect() {
    if (connection_) return {};
    auto connection = x11::Connection::open();
    if (!connection) return fail(connection.error());
    Display* d = connection->get();
    int error_base = 0;
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryExtension(d) || !XShmQueryVersion(d, &major, &minor, &pixmaps)) {
      return fail(fmt::format("X display {} has no MIT-SHM", connection->name()));
    }
    // Both extensions must be told our version before their first request.
    if (!XFixesQueryExtension(d, &fixes_event_, &error_base) ||
        !XFixesQueryVersion(d, &major, &minor) ||
        !XDamageQueryExtension(d, &damage_event_, &error_base) ||
        !XDamageQueryVersion(d, &major, &minor)) {
      return fail(fmt::format("X display {} has no XDamage", connection->name()));
    }
    damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportBoundingBox);
    parts_ = XFixesCreateRegion(d, nullptr, 0);
    if (int error = connection->sync_and_take_error(); error != 0) {
      return fail(
          fmt::format("XDamageCreate failed on {} (X error {})", connection->name(), error));
    }
    connection_ = std::move(*connection);
    return {};
  }

  void drop_images() {
    images_.clear();
    spare_.reset();
  }

  // An image no frame is viewing. The capture loop holds its last frame while the next is
  // grabbed, so two images serve it; a caller that holds more frames gets more, up to
  // pooled_images, and then one image per grab that goes with its frame.
  Result<ShmImage*> image_to_grab_into() {
    for (auto& image : images_) {
      if (!image->lent()) return image.get();
    }
    auto image = ShmImage::create(*connection_, area_.width, area_.height);
    if (!image) return fail(image.error());
    if (images_.size() < pooled_images) {
      images_.push_back(std::move(*image));
      return images_.back().get();
    }
    // Replaces (detaches from the server) the last such image; its frame keeps the memory.
    spare_ = std::move(*image);
    return spare_.get();
  }

  bool damage_in_area() {
    Display* d = connection_->get();
    emptied_at_ = NextRequest(d);
    XDamageSubtract(d, damage_, 0, parts_);
    int count = 0;
    XRectangle bounds{};
    std::unique_ptr<XRectangle, XFreeRectangles> rectangles(
        XFixesFetchRegionAndBounds(d, parts_, &count, &bounds));
    for (int i = 0; i < count; ++i) {
      if (overlaps_area(rectangles.get()[i])) return true;
    }
    return false;
  }

  bool inside_area(const XRectangle& r) const {
    return r.x >= area_.x && r.y >= area_.y &&
           std::int64_t{r.x} + r.width <= std::int64_t{area_.x} + area_.width &&
           std::int64_t{r.y} + r.height <= std::int64_t{area_.y} + area_.height;
  }

  bool overlaps_area(const XRectangle& r) const {
    const std::int64_t left = area_.x;
    const std::int64_t top = area_.y;
    const std::int64_t right = left + area_.width;
    const std::int64_t bottom = top + area_.height;
    return r.x < right && r.x + r.width > left && r.y < bottom && r.y + r.height > top;
  }

  // Whether the area changed before the time-out.
  Result<bool> wait_for_damage() {
    Display* d = connection_->get();
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      bool stale = false;
      std::optional<XRectangle> bounds;
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type != damage_event_ + XDamageNotify) continue;
        XDamageNotifyEvent notice;
        static_assert(sizeof notice <= sizeof event);
        std::memcpy(&notice, &event, sizeof notice);
        // A notice carries the damage's bounding box, which only grows until the damage is
        // emptied; one sent before that may describe changes the last grab already has.
        if (notice.serial >= emptied_at_) {
          bounds = notice.area;
        } else {
          stale = true;
        }
      }
      if (bounds) {
        // Inside the area: changed. Apart from it: unchanged, and any change in the area
        // grows the box, which sends a new notice. Otherwise only the region can tell.
        if (inside_area(*bounds)) return true;
        if (overlaps_area(*bounds) && damage_in_area()) return true;
      } else if (stale && damage_in_area()) {
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        return fail(Error::os("poll on the X connection", errno));
      }
      if ((p.revents & (POLLERR | POLLHUP)) != 0) {
        return fail(fmt::format("X display {} closed the connection", connection_->name()));
      }
    }
  }

  std::vector<MonitorInfo> displays_;
  std::uint64_t current_index_ = 0;
  std::uint64_t open_count_ = 0;
  std::chrono::milliseconds timeout_;
  std::optional<x11::Connection> connection_;
  int damage_event_ = 0;
  int fixes_event_ = 0;
  Damage damage_ = 0;
  XserverRegion parts_ = 0;
  std::vector<std::unique_ptr<ShmImage>> images_;
  std::unique_ptr<ShmImage> spare_;
  MonitorInfo area_;
  std::vector<MonitorInfo> layout_;
  Clock::time_point next_layout_check_;
  bool first_frame_ = false;
  // The request that last emptied the damage: events carry the last request the server
  // had processed when it sent them.
  unsigned long emptied_at_ = 0;
};

}  // namespace

std::unique_ptr<DesktopDuplicator> make_desktop_duplicator(
    std::vector<MonitorInfo> displays, std::chrono::milliseconds acquire_timeout) {
  return std::make_unique<X11DesktopDuplicator>(std::move(displays), acquire_timeout);
}

}  // namespace kav::platform
