#include "platform/x11/x11_connection.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "core/env.h"
#include "core/text/unicode.h"
#include "platform/capture/displays.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace kav::platform::x11 {

namespace {

// The error handler is one per process; it keeps the first error of each of our
// connections and leaves every other connection's errors to the handler it replaced (the
// shell's, or Xlib's own).
struct ErrorRegistry {
  std::mutex mutex;
  std::unordered_map<Display*, int> first_error;
  XErrorHandler previous = nullptr;
};

ErrorRegistry& registry() {
  static ErrorRegistry r;
  return r;
}

int record_error(Display* display, XErrorEvent* event) {
  ErrorRegistry& r = registry();
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.first_error.find(display);
    if (it != r.first_error.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

void install_handler_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(record_error);
    std::lock_guard lock(registry().mutex);
    registry().previous = previous;
  });
}

struct MonitorsFree {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};
struct XFreeDeleter {
  void operator()(char* data) const { XFree(data); }
};

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  {
    std::lock_guard lock(registry().mutex);
    registry().first_error.erase(display);
  }
  XCloseDisplay(display);
}

Connection::Connection(std::unique_ptr<_XDisplay, DisplayCloser> display, std::string name)
    : display_(std::move(display)), name_(std::move(name)) {}

Connection::~Connection() = default;

Result<Connection> Connection::open() {
  auto name = env::raw("DISPLAY");
  if (!name || name->empty()) return fail("no X display: DISPLAY is not set");
  install_handler_once();
  std::unique_ptr<_XDisplay, DisplayCloser> display(XOpenDisplay(name->c_str()));
  if (!display) return fail(fmt::format("cannot open X display {}", *name));
  {
    std::lock_guard lock(registry().mutex);
    registry().first_error[display.get()] = 0;
  }
  return Connection(std::move(display), *name);
}

int Connection::sync_and_take_error() {
  XSync(display_.get(), False);
  std::lock_guard lock(registry().mutex);
  int& code = registry().first_error[display_.get()];
  int taken = code;
  code = 0;
  return taken;
}

Result<std::vector<MonitorInfo>> xrandr_monitors(Display* display, const std::string& name) {
  // Monitors came with RandR 1.5; asking an older server would be a protocol error.
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) ||
      !XRRQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
    return fail(fmt::format("X display {} has no XRandR 1.5 monitors", name));
  }
  int count = 0;
  std::unique_ptr<XRRMonitorInfo, MonitorsFree> monitors(
      XRRGetMonitors(display, DefaultRootWindow(display), True, &count));
  if (!monitors && count != 0) return fail(fmt::format("XRRGetMonitors failed on {}", name));

  std::vector<MonitorInfo> list;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    std::unique_ptr<char, XFreeDeleter> atom_name(XGetAtomName(display, m.name));
    // Atom names are bytes; the record holds text.
    std::string device = atom_name ? unicode::decode_utf8_lossy(atom_name.get()) : std::string();
    list.push_back(enumerated_monitor(list.size(), std::move(device), m.x, m.y, m.width, m.height));
  }
  return list;
}

}  // namespace kav::platform::x11
