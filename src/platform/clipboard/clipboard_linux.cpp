// The clipboard on Linux: the X11 CLIPBOARD selection of the display named by DISPLAY.
//
// X11 has no clipboard store: a text "on the clipboard" is a promise by its owner to answer
// every SelectionRequest for as long as it owns the selection. So this backend runs a
// thread of its own that owns a private display connection and an unmapped window, serves
// the requests (TARGETS, TIMESTAMP, UTF8_STRING, TEXT, STRING; large texts through INCR)
// and runs the caller's get and set requests between them. We chose this over GTK on the
// UI thread: the worker must never wait on the UI thread, and a connection of our own
// keeps a slow or hostile clipboard owner from stalling the window.
//
// Our text is served until another client takes the selection or this object is destroyed
// (the X server forgets a selection whose owner window goes away).
//
// Reading another owner's text is bounded by the read limits: past the deadline, or once
// the owner has given more than the size bound, the read ends with no text. An owner that
// answers in parts (INCR) may be left waiting for our next step then; the window we read
// into is replaced, so a late part of that owner never lands in a later read.

#include "platform/clipboard/clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/env.h"
#include "core/text/unicode.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib's macro would replace our Status type below.
#undef Status

namespace kav::platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the server may take to answer our own property change (the server's time).
constexpr std::chrono::milliseconds server_answer_timeout{2000};
// An outgoing INCR transfer whose requestor stops reading is dropped after this.
constexpr std::chrono::seconds incr_stall_timeout{10};

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
  void operator()(unsigned char* data) const { XFree(data); }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// Xlib's default error handler ends the process. A requestor may destroy its window in
// the middle of a transfer, so errors on our connections are expected and ignored; errors
// on other connections go to the handler that was there before.
std::mutex error_mutex;
std::set<Display*> quiet_displays;
XErrorHandler previous_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
  XErrorHandler previous = nullptr;
  {
    std::lock_guard lock(error_mutex);
    if (quiet_displays.contains(display)) return 0;
    previous = previous_handler;
  }
  return previous ? previous(display, event) : 0;
}

void quiet_errors_of(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] {
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    std::lock_guard lock(error_mutex);
    previous_handler = previous;
  });
  std::lock_guard lock(error_mutex);
  quiet_displays.insert(display);
}

void unquiet_errors_of(Display* display) {
  std::lock_guard lock(error_mutex);
  quiet_displays.erase(display);
}

// Latin-1, the encoding of the STRING target; characters outside it become "?".
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, text.size() - i);
    if (length == 1) {
      out += static_cast<char>(lead);
    } else if (length == 2 && lead <= 0xC3) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      out += static_cast<char>(((lead & 0x1F) << 6) | (next & 0x3F));
    } else {
      out += '?';
    }
    i += length;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) unicode::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

struct Atoms {
  Atom clipboard, targets, timestamp, utf8_string, text, incr, property;
};

// One text we are sending in parts to a requestor that asked for a large one.
struct OutgoingIncr {
  Window requestor;
  Atom property;
  Atom type;
  std::string data;
  std::size_t offset = 0;
  bool finished = false;  // the last, empty, part was written
  Clock::time_point last_activity;
};

// A request of the caller's thread, run on the serving thread.
struct Command {
  std::optional<std::string> set;  // nullopt: a get
  std::promise<Result<std::optional<std::string>>> answer;
};

// One conversion of the selection to a target.
struct Conversion {
  enum class Outcome { text, refused, abandoned };
  Outcome outcome = Outcome::abandoned;
  std::string bytes;
  Atom type = None;
};

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(DisplayHandle display, int wake_fd, const ClipboardReadLimits& limits)
      : display_(std::move(display)), wake_fd_(wake_fd), limits_(limits) {
    Display* d = display_.get();
    quiet_errors_of(d);
    atoms_ = Atoms{XInternAtom(d, "CLIPBOARD", False),    XInternAtom(d, "TARGETS", False),
                   XInternAtom(d, "TIMESTAMP", False),    XInternAtom(d, "UTF8_STRING", False),
                   XInternAtom(d, "TEXT", False),         XInternAtom(d, "INCR", False),
                   XInternAtom(d, "KAV_CLIPBOARD", False)};
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, window_, PropertyChangeMask);
    reader_ = make_reader();
    long max_request = XExtendedMaxRequestSize(d);
    if (max_request == 0) max_request = XMaxRequestSize(d);
    // Half the largest request leaves room for the request's own header.
    chunk_size_ =
        std::clamp<std::size_t>(static_cast<std::size_t>(max_request) * 4 / 2, 4096, 256 * 1024);
    XFlush(d);
    thread_ = std::thread([this] { serve(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
    XDestroyWindow(display_.get(), reader_);
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
    unquiet_errors_of(display_.get());
    close(wake_fd_);
  }

  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  Result<std::optional<std::string>> get_text() override {
    if (reads_abandoned_.load()) return std::optional<std::string>();
    return run(std::nullopt);
  }

  Status set_text(std::string_view text) override {
    auto result = run(std::string(text));
    if (!result) return fail(result.error());
    return {};
  }

  void abandon_reads() override {
    reads_abandoned_.store(true);
    wake();
  }

 private:
  Result<std::optional<std::string>> run(std::optional<std::string> set) {
    Command command{std::move(set), {}};
    auto answer = command.answer.get_future();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return fail("the clipboard is closed");
      commands_.push_back(std::move(command));
    }
    wake();
    return answer.get();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

  // ---- the serving thread ----------------------------------------------------------

  void serve() {
    Display* d = display_.get();
    for (;;) {
      std::deque<Command> commands;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) break;
        commands.swap(commands_);
      }
      for (Command& command : commands) {
        if (command.set) {
          command.answer.set_value(take_selection(std::move(*command.set)));
        } else {
          command.answer.set_value(read_selection());
        }
      }
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        handle(event);
      }
      drop_stalled_transfers();
      XFlush(d);
      {
        // A read may have taken the wake-up of a request that came meanwhile.
        std::lock_guard lock(mutex_);
        if (!commands_.empty() || stopping_) continue;
      }
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int timeout_ms = outgoing_.empty() ? -1 : 1000;
      if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = read(wake_fd_, &count, sizeof count);
      }
    }
    std::lock_guard lock(mutex_);
    for (Command& command : commands_) command.answer.set_value(fail("the clipboard is closed"));
    commands_.clear();
  }

  enum class Wait { plain, read };

  // Waits for an event that `wanted` accepts, serving every other event meanwhile; nullopt
  // past the deadline and, in a read, once reads are abandoned. An owner that floods us
  // with events cannot keep the deadline from being seen.
  std::optional<XEvent> wait_for(const std::function<bool(const XEvent&)>& wanted,
                                 Clock::time_point deadline, Wait wait) {
    Display* d = display_.get();
    const auto given_up = [&] {
      return (wait == Wait::read && reads_abandoned_.load()) || Clock::now() >= deadline;
    };
    for (;;) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (wanted(event)) return event;
        handle(event);
        if (given_up()) return std::nullopt;
      }
      if (given_up()) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const nfds_t count = wait == Wait::read ? 2 : 1;
      if (poll(fds, count, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
        return std::nullopt;
      }
      if (count == 2 && (fds[1].revents & POLLIN)) {
        std::uint64_t ignored = 0;
        [[maybe_unused]] auto got = read(wake_fd_, &ignored, sizeof ignored);
      }
    }
  }

  // The server's time now: a zero-length append to our own window comes back as a
  // PropertyNotify that carries it. ICCCM asks owners not to use CurrentTime.
  Time server_time() {
    Display* d = display_.get();
    XChangeProperty(d, window_, atoms_.property, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    auto event = wait_for(
        [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window_ &&
                 e.xproperty.atom == atoms_.property;
        },
        Clock::now() + server_answer_timeout, Wait::plain);
    return event ? event->xproperty.time : CurrentTime;
  }

  Result<std::optional<std::string>> take_selection(std::string text) {
    Display* d = display_.get();
    const Time time = server_time();
    XSetSelectionOwner(d, atoms_.clipboard, window_, time);
    if (XGetSelectionOwner(d, atoms_.clipboard) != window_) {
      owned_.reset();
      return fail("cannot take the X clipboard selection");
    }
    owned_ = std::move(text);
    owned_since_ = time;
    return std::optional<std::string>();
  }

  Result<std::optional<std::string>> read_selection() {
    const auto bounded = [&](std::string text) {
      if (text.size() > limits_.max_bytes) return std::optional<std::string>();
      return std::optional<std::string>(std::move(text));
    };
    if (reads_abandoned_.load()) return std::optional<std::string>();
    if (owned_) return bounded(*owned_);
    Display* d = display_.get();
    if (XGetSelectionOwner(d, atoms_.clipboard) == None) return std::optional<std::string>();
    const auto deadline = Clock::now() + limits_.deadline;
    for (Atom target : {atoms_.utf8_string, XA_STRING}) {
      Conversion got = convert(target, deadline);
      if (got.outcome == Conversion::Outcome::abandoned) {
        replace_reader();
        return std::optional<std::string>();
      }
      if (got.outcome == Conversion::Outcome::refused) continue;
      // Some owners answer every target with the one type they hold: the type of the
      // answer decides how its bytes read.
      if (got.type == XA_STRING) return bounded(latin1_to_utf8(got.bytes));
      if (!unicode::is_valid_utf8(got.bytes)) return std::optional<std::string>();
      return bounded(std::move(got.bytes));
    }
    return std::optional<std::string>();
  }

  // The owner's data for one target and the type it came as.
  Conversion convert(Atom target, Clock::time_point deadline) {
    using Outcome = Conversion::Outcome;
    Display* d = display_.get();
    const Window reader = reader_;
    XDeleteProperty(d, reader, atoms_.property);
    XConvertSelection(d, atoms_.clipboard, target, atoms_.property, reader, CurrentTime);
    XFlush(d);
    auto notify = wait_for(
        [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == reader &&
                 e.xselection.selection == atoms_.clipboard;
        },
        deadline, Wait::read);
    if (!notify) return {};
    if (notify->xselection.property == None) return {Outcome::refused, {}, None};

    Conversion got{Outcome::text, {}, None};
    auto first = take_property(got.type, limits_.max_bytes);
    if (!first) return {};
    if (got.type != atoms_.incr) {
      got.bytes = std::move(*first);
      return got;
    }
    // INCR: every deletion of the property asks the owner for the next part; an empty
    // part ends the text.
    for (;;) {
      auto part = wait_for(
          [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == reader &&
                   e.xproperty.atom == atoms_.property && e.xproperty.state == PropertyNewValue;
          },
          deadline, Wait::read);
      if (!part) return {};
      auto bytes = take_property(got.type, limits_.max_bytes - got.bytes.size());
      if (!bytes) return {};
      if (bytes->empty()) return got;
      got.bytes += *bytes;
    }
  }

  // Reads our property whole and deletes it (which, in an INCR read, asks for more);
  // nullopt, leaving it in place, when it holds more than `room` bytes. Only 8-bit data
  // counts as bytes.
  std::optional<std::string> take_property(Atom& type, std::size_t room) {
    Display* d = display_.get();
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    // A first look that transfers nothing tells the size.
    if (XGetWindowProperty(d, reader_, atoms_.property, 0, 0, False, AnyPropertyType, &type,
                           &format, &count, &after, &raw) != Success) {
      return std::string();
    }
    { XData nothing_yet(raw); }
    if (after > room) return std::nullopt;
    const long length = static_cast<long>((after + 3) / 4);
    raw = nullptr;
    std::string bytes;
    if (XGetWindowProperty(d, reader_, atoms_.property, 0, length, True, AnyPropertyType, &type,
                           &format, &count, &after, &raw) == Success) {
      XData data(raw);
      // It grew between the two looks: the owner is not waiting for us.
      if (after > 0) return std::nullopt;
      if (data && format == 8) bytes.assign(reinterpret_cast<const char*>(data.get()), count);
    }
    XFlush(d);
    return bytes;
  }

  Window make_reader() {
    Display* d = display_.get();
    const Window reader = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, reader, PropertyChangeMask);
    return reader;
  }

  // After an abandoned read: the owner may still write into the old window.
  void replace_reader() {
    XDestroyWindow(display_.get(), reader_);
    reader_ = make_reader();
    XFlush(display_.get());
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest:
        answer_request(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard) owned_.reset();
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
        break;
      default:
        break;
    }
  }

  void answer_request(const XSelectionRequestEvent& request) {
    Display* d = display_.get();
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // Obsolete clients name no property: the target then serves as one.
    const Atom property = request.property == None ? request.target : request.property;
    const bool ours = owned_ && request.selection == atoms_.clipboard && request.owner == window_;

    if (ours && request.target == atoms_.targets) {
      const Atom list[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8_string, atoms_.text,
                           XA_STRING};
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list), std::size(list));
      reply.xselection.property = property;
    } else if (ours && request.target == atoms_.timestamp) {
      const long time = static_cast<long>(owned_since_);
      XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      reply.xselection.property = property;
    } else if (ours && (request.target == atoms_.utf8_string || request.target == atoms_.text ||
                        request.target == XA_STRING)) {
      const bool latin1 = request.target == XA_STRING;
      const Atom type = latin1 ? XA_STRING : atoms_.utf8_string;
      std::string data = latin1 ? utf8_to_latin1(*owned_) : *owned_;
      if (data.size() > chunk_size_) {
        start_transfer(request.requestor, property, type, std::move(data));
      } else {
        XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
      }
      reply.xselection.property = property;
    }
    XSendEvent(d, request.requestor, False, NoEventMask, &reply);
    XFlush(d);
  }

  void start_transfer(Window requestor, Atom property, Atom type, std::string data) {
    Display* d = display_.get();
    // A newer request on the same property replaces an unfinished one.
    std::erase_if(outgoing_, [&](const OutgoingIncr& t) {
      return t.requestor == requestor && t.property == property;
    });
    XSelectInput(d, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(d, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    outgoing_.push_back(
        OutgoingIncr{requestor, property, type, std::move(data), 0, false, Clock::now()});
  }

  void continue_transfer(const XPropertyEvent& event) {
    Display* d = display_.get();
    auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const OutgoingIncr& t) {
      return t.requestor == event.window && t.property == event.atom;
    });
    if (it == outgoing_.end()) return;
    if (it->finished) {
      finish_transfer(it);
      return;
    }
    const std::size_t length = std::min(chunk_size_, it->data.size() - it->offset);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                    static_cast<int>(length));
    it->offset += length;
    it->last_activity = Clock::now();
    // The empty part that ends the text has been written: nothing more is due.
    if (length == 0) finish_transfer(it);
  }

  void finish_transfer(std::vector<OutgoingIncr>::iterator it) {
    const Window requestor = it->requestor;
    outgoing_.erase(it);
    const bool still_used =
        std::any_of(outgoing_.begin(), outgoing_.end(),
                    [&](const OutgoingIncr& t) { return t.requestor == requestor; });
    if (!still_used) XSelectInput(display_.get(), requestor, NoEventMask);
  }

  void drop_stalled_transfers() {
    const auto now = Clock::now();
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
      if (now - it->last_activity > incr_stall_timeout) {
        finish_transfer(it);
        it = outgoing_.begin();
      } else {
        ++it;
      }
    }
  }

  DisplayHandle display_;
  const int wake_fd_;
  const ClipboardReadLimits limits_;
  Atoms atoms_{};
  // Owns the selection when we do.
  Window window_ = 0;
  // Receives the owner's answers when we read (serving thread only, once running).
  Window reader_ = 0;
  std::size_t chunk_size_ = 0;

  // Serving thread only.
  std::optional<std::string> owned_;
  Time owned_since_ = CurrentTime;
  std::vector<OutgoingIncr> outgoing_;

  std::atomic<bool> reads_abandoned_{false};
  std::mutex mutex_;
  std::deque<Command> commands_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> make_clipboard(const ClipboardReadLimits& limits) {
  auto name = env::raw("DISPLAY");
  if (!name || name->empty()) return fail("no X display: DISPLAY is not set");
  DisplayHandle display(XOpenDisplay(name->c_str()));
  if (!display) return fail(fmt::format("cannot open X display {}", *name));
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    const int code = errno;
    return fail(fmt::format("cannot create the clipboard's wake-up: {} (os error {})",
                            std::strerror(code), code));
  }
  try {
    return std::unique_ptr<Clipboard>(
        std::make_unique<X11Clipboard>(std::move(display), wake_fd, limits));
  } catch (const std::system_error& error) {
    close(wake_fd);
    return fail(fmt::format("cannot start the clipboard thread: {}", error.what()));
  }
}

}  // namespace kav::platform
