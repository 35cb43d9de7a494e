#pragma once

// What the X11 backends share: a display connection of their own (Xlib is used from the
// capture thread and the input handler while the shell holds another connection on the UI
// thread), errors caught per connection instead of ending the process, and the XRandR
// monitor list read on a given connection.

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/capture/monitor_info.h"

struct _XDisplay;

namespace kav::platform::x11 {

struct DisplayCloser {
  void operator()(_XDisplay* display) const;
};

// A connection whose X errors are recorded for take_error() instead of going to the
// process's error handler (Xlib's default one exits).
class Connection {
 public:
  // Opens the display named by DISPLAY.
  static Result<Connection> open();

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection();

  _XDisplay* get() const { return display_.get(); }
  const std::string& name() const { return name_; }

  // Waits until the server has handled every request sent so far and answers the error
  // code of the first one that failed since the last call (0: none).
  int sync_and_take_error();

 private:
  Connection(std::unique_ptr<_XDisplay, DisplayCloser> display, std::string name);

  std::unique_ptr<_XDisplay, DisplayCloser> display_;
  std::string name_;
};

// The XRandR 1.5 monitors of the connection's root window, as the display enumeration
// lists them.
Result<std::vector<MonitorInfo>> xrandr_monitors(_XDisplay* display, const std::string& name);

}  // namespace kav::platform::x11
