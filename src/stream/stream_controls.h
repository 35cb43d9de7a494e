#pragma once

// The shared cells of one hosted session: the only link
// between the session host and the streaming code. Each cell is a reference-counted value
// of its own, handed by sharing to exactly the consumers listed below; the struct below
// only carries them around together. No lock guards the atomic cells; the display list
// and the injector sit behind mutexes of their own, held only for one copy or update (the
// injector's across one message's events), never two at once, never across a wait.
//
// | cell               | initial   | written by                               | read by | | stop |
// false     | close, peer failed/closed                | capture loop, watcher   | | peer_alive |
// true      | close, peer failed/closed (false)        | input handler           | | input_injector
// | no keys   | input handler                            | close (release keys)    | |
// selected_monitor   | 0         | control handler (select_monitor)         | capture loop | |
// keyframe_requested | true      | control, capture loop, RTCP, connected   | capture loop | |
// target_bitrate_bps | 1500000   | control handler (quality_hint)           | capture loop | |
// target_fps         | 30        | control handler (quality_hint)           | capture loop | |
// sent_fps           | 0         | capture loop                             | pong, agent status |
// | sent_kbps          | 0         | capture loop                             | pong, agent status
// | | capture_width      | 0         | capture loop                             | pong | |
// capture_height     | 0         | capture loop                             | pong | |
// secure_desktop     | false     | capture loop                             | agent status | |
// monitors           | the list  | capture loop (after opening a display)   | control, input
// handlers |

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/capture/monitor_info.h"
#include "stream/input/input_injector.h"

namespace kav::stream {

template <class T>
using Cell = std::shared_ptr<std::atomic<T>>;

template <class T>
Cell<T> make_cell(T initial) {
  return std::make_shared<std::atomic<T>>(initial);
}

// Cell 3: the injector behind its own mutex.
struct InjectorCell {
  InjectorCell() = default;
  explicit InjectorCell(InputInjector initial) : injector(std::move(initial)) {}
  std::mutex mutex;
  InputInjector injector;
};

// Cell 13: the session's display list, replaced whole under its mutex.
struct MonitorsCell {
  explicit MonitorsCell(std::vector<platform::MonitorInfo> initial) : list(std::move(initial)) {}
  std::mutex mutex;
  std::vector<platform::MonitorInfo> list;

  // A copy taken under the lock (copy_monitor_list).
  std::vector<platform::MonitorInfo> copy() {
    std::lock_guard lock(mutex);
    return platform::copy_monitor_list(list);
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
  void replace(std::vector<platform::MonitorInfo> monitors) {
    std::lock_guard lock(mutex);
    list = std::move(monitors);
  }
};

inline constexpr std::uint32_t default_target_bitrate_bps = 1'500'000;
inline constexpr std::uint32_t default_target_fps = 30;

struct StreamControls {
  Cell<bool> stop;
  Cell<bool> peer_alive;
  std::shared_ptr<InjectorCell> input_injector;
  Cell<std::uint64_t> selected_monitor;
  Cell<bool> keyframe_requested;
  Cell<std::uint32_t> target_bitrate_bps;
  Cell<std::uint32_t> target_fps;
  Cell<std::uint32_t> sent_fps;
  Cell<std::uint32_t> sent_kbps;
  Cell<std::uint32_t> capture_width;
  Cell<std::uint32_t> capture_height;
  Cell<bool> secure_desktop;
  // Created by the session set-up once it has read the display list; empty before.
  std::shared_ptr<MonitorsCell> monitors;
};

// Cells 1 to 12 with their initial values, in table order; `monitors` stays empty.
inline StreamControls make_stream_controls() {
  StreamControls controls;
  controls.stop = make_cell(false);
  controls.peer_alive = make_cell(true);
  controls.input_injector = std::make_shared<InjectorCell>();
  controls.selected_monitor = make_cell<std::uint64_t>(0);
  controls.keyframe_requested = make_cell(true);
  controls.target_bitrate_bps = make_cell(default_target_bitrate_bps);
  controls.target_fps = make_cell(default_target_fps);
  controls.sent_fps = make_cell<std::uint32_t>(0);
  controls.sent_kbps = make_cell<std::uint32_t>(0);
  controls.capture_width = make_cell<std::uint32_t>(0);
  controls.capture_height = make_cell<std::uint32_t>(0);
  controls.secure_desktop = make_cell(false);
  return controls;
}

}  // namespace kav::stream
