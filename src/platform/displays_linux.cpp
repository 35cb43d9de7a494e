// Displays on Linux: the XRandR monitors of the X display named by DISPLAY.

#include "platform/displays.h"

#include <fmt/format.h>

#include <memory>

#include "core/env.h"
#include "core/unicode.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kav::platform {

namespace {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
struct MonitorsFree {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
struct XFreeDeleter {
  void operator()(char* data) const { XFree(data); }
};

using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;
using MonitorList = std::unique_ptr<XRRMonitorInfo, MonitorsFree>;
using XString = std::unique_ptr<char, XFreeDeleter>;

class XrandrDisplayEnumerator final : public DisplayEnumerator {
 public:
  Result<std::vector<MonitorInfo>> enumerate_displays() override {
    auto name = env::raw("DISPLAY");
    if (!name || name->empty()) return fail("no X display: DISPLAY is not set");
    DisplayHandle display(XOpenDisplay(name->c_str()));
    if (!display) return fail(fmt::format("cannot open X display {}", *name));

    // Monitors came with RandR 1.5; asking an older server would be a protocol error,
    // which Xlib's default handler turns into an exit.
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XRRQueryExtension(display.get(), &event_base, &error_base) ||
        !XRRQueryVersion(display.get(), &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
      return fail(fmt::format("X display {} has no XRandR 1.5 monitors", *name));
    }

    int count = 0;
    MonitorList monitors(
        XRRGetMonitors(display.get(), DefaultRootWindow(display.get()), True, &count));
    if (!monitors && count != 0) return fail(fmt::format("XRRGetMonitors failed on {}", *name));

    std::vector<MonitorInfo> list;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors.get()[i];
      XString atom_name(XGetAtomName(display.get(), m.name));
      // Atom names are bytes; the record holds text.
      std::string device = atom_name ? unicode::decode_utf8_lossy(atom_name.get()) : std::string();
      list.push_back(
          enumerated_monitor(list.size(), std::move(device), m.x, m.y, m.width, m.height));
    }
    return list;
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
