#pragma once

// Desktop duplication: the capture state of one display, re-opened on a display switch
// and after the OS took the duplication away. The meaning is DXGI output duplication's:
//
// - open_output_duplication(index) enumerates the displays again. An enumeration error is
//   answered unchanged and an empty list fails, both leaving the duplicator as it was.
//   Otherwise displays() becomes the new list and current_index() min(index, count - 1),
//   even when the open that follows fails; a failed open keeps the previous duplication.
// - capture_desktop_frame() opens current_index() first when there is no duplication,
//   then waits up to the acquisition time-out for a changed desktop: a frame (the whole
//   display, BGRA, tight rows), no new frame, or access lost (the duplication was dropped
//   and re-opened, or dropped when the re-open failed). The first capture after an open
//   answers a frame without waiting for a change.
//
// A duplicator is used by one thread only (the capture loop's) and holds its own OS
// handles (on X11 its own display connection).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "core/error.h"
#include "platform/capture/captured_frame.h"
#include "platform/capture/monitor_info.h"

namespace kav::platform {

// The desktop did not change within the time-out.
struct NoNewFrame {
  bool operator==(const NoNewFrame&) const = default;
};
// The duplication was lost (the OS took it away, or the screen layout changed); it has
// been re-opened or dropped.
struct AccessLost {
  bool operator==(const AccessLost&) const = default;
};

using CaptureOutcome = std::variant<CapturedFrame, NoNewFrame, AccessLost>;

class DesktopDuplicator {
 public:
  virtual ~DesktopDuplicator() = default;

  virtual Status open_output_duplication(std::uint64_t index) = 0;
  virtual Result<CaptureOutcome> capture_desktop_frame() = 0;

  // The list of the last successful enumeration and the index captured (already clamped).
  virtual const std::vector<MonitorInfo>& displays() const = 0;
  virtual std::uint64_t current_index() const = 0;
  // Successful opens so far, those inside capture_desktop_frame included: when it grew,
  // displays() is the list the duplication now open was opened against.
  virtual std::uint64_t open_count() const = 0;
};

// Makes the duplicator of this OS with `displays` as its list, index 0 and nothing open.
using DuplicatorFactory = std::function<std::unique_ptr<DesktopDuplicator>(
    std::vector<MonitorInfo> displays, std::chrono::milliseconds acquire_timeout)>;

std::unique_ptr<DesktopDuplicator> make_desktop_duplicator(
    std::vector<MonitorInfo> displays, std::chrono::milliseconds acquire_timeout);

}  // namespace kav::platform
