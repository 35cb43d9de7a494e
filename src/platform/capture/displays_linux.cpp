// Displays on Linux: the XRandR monitors of the X display named by DISPLAY.

#include "platform/capture/displays.h"

#include <memory>

#include "platform/x11/x11_connection.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xlib.h>

namespace kav::platform {

namespace {

class XrandrDisplayEnumerator final : public DisplayEnumerator {
 public:
  Result<std::vector<MonitorInfo>> enumerate_displays() override {
    // A connection per enumeration: callers run on any thread.
    auto connection = x11::Connection::open();
    if (!connection) return fail(connection.error());
    return x11::xrandr_monitors(connection->get(), connection->name());
  }
};

}  // namespace

void init_display_threads() {
  XInitThreads();
}

std::unique_ptr<DisplayEnumerator> make_display_enumerator() {
  return std::make_unique<XrandrDisplayEnumerator>();
}

}  // namespace kav::platform
