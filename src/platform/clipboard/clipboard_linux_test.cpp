// The X11 clipboard against a real X client of the clipboard (xclip) and a scripted,
// possibly hostile, owner of our own, on an Xvfb of the test's own.

#include "platform/clipboard/clipboard.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/process/process_runner.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/xvfb_testing.h"
#include "support/env_testing.h"
#include "support/temp_dir_testing.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace kav::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How an owner answers a request for the text.
struct OwnerScript {
  // In parts (INCR), or as one property.
  bool incr = true;
  // Bytes per part; 0: it announces parts and never sends one.
  std::size_t part = 0;
  // Bytes before the empty part that ends the text; nullopt: it never ends.
  std::optional<std::size_t> total;
};

// An owner of the CLIPBOARD selection on a connection and thread of its own that answers
// every request as its script says, with "x" bytes. Its X errors are recorded, not fatal
// (a reader that gave up may destroy its window under it).
class ScriptedOwner {
 public:
  explicit ScriptedOwner(OwnerScript script) : script_(script) {
    auto connection = x11::Connection::open();
    if (!connection) return;
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this, c = std::move(*connection)]() mutable { serve(c.get()); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return owning_; });
  }
  ~ScriptedOwner() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
    thread_.join();
    close(stop_fd_);
  }
  ScriptedOwner(const ScriptedOwner&) = delete;
  ScriptedOwner& operator=(const ScriptedOwner&) = delete;

  bool owning() {
    std::lock_guard lock(mutex_);
    return owning_;
  }
  // Whether it answered a request within `within`.
  bool wait_until_answered(std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return answered_; });
  }
  std::size_t bytes_sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  void serve(Display* d) {
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom incr = XInternAtom(d, "INCR", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, clipboard, window, CurrentTime);
    const bool owns = XGetSelectionOwner(d, clipboard) == window;
    {
      std::lock_guard lock(mutex_);
      owning_ = owns;
    }
    changed_.notify_all();
    Window requestor = 0;
    Atom property = 0;
    std::size_t left = 0;
    bool ended = true;
    const auto put = [&](std::size_t bytes) {
      const std::string data(bytes, 'x');
      XChangeProperty(d, requestor, property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
      std::lock_guard lock(mutex_);
      sent_ += bytes;
    };
    for (;;) {
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (event.type == SelectionRequest) {
          const XSelectionRequestEvent& request = event.xselectionrequest;
          requestor = request.requestor;
          property = request.property;
          left = script_.total.value_or(0);
          ended = false;
          if (script_.incr) {
            XSelectInput(d, requestor, PropertyChangeMask);
            const long size = static_cast<long>(script_.total.value_or(1U << 30));
            XChangeProperty(d, requestor, property, incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
          } else {
            put(left);
          }
          XEvent reply{};
          reply.xselection.type = SelectionNotify;
          reply.xselection.requestor = requestor;
          reply.xselection.selection = request.selection;
          reply.xselection.target = request.target;
          reply.xselection.property = property;
          reply.xselection.time = request.time;
          XSendEvent(d, requestor, False, NoEventMask, &reply);
          {
            std::lock_guard lock(mutex_);
            answered_ = true;
          }
          changed_.notify_all();
        } else if (event.type == PropertyNotify && event.xproperty.window == requestor &&
                   event.xproperty.atom == property && event.xproperty.state == PropertyDelete &&
                   script_.incr && !ended && script_.part > 0) {
          std::size_t bytes = script_.part;
          if (script_.total) {
            bytes = std::min(bytes, left);
            left -= bytes;
            ended = bytes == 0;
          }
          put(bytes);
        }
      }
      XFlush(d);
      pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) break;
    }
    XDestroyWindow(d, window);
    XSync(d, False);
  }

  const OwnerScript script_;
  int stop_fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool owning_ = false;
  bool answered_ = false;
  std::size_t sent_ = 0;
  std::thread thread_;
};

class ClipboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!process::find_program("xclip")) GTEST_SKIP() << "xclip is not installed";
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    env_.set("DISPLAY", xvfb_.display());
  }

  // What xclip reads from the CLIPBOARD selection for the target.
  std::string xclip_out(const std::string& target = "UTF8_STRING") {
    auto output = process::run({"xclip", {"-selection", "clipboard", "-o", "-t", target}},
                               std::chrono::seconds(20));
    EXPECT_TRUE(output.has_value()) << output.error().long_form();
    if (!output) return {};
    EXPECT_TRUE(output->status.success()) << output->err;
    return output->out;
  }

  // xclip takes the selection with these bytes under the target, and serves them from a
  // process of its own until another client takes the selection (or the Xvfb ends).
  void xclip_in(const std::string& bytes, const std::string& target = "UTF8_STRING") {
    const auto path = dir_.path() / ("in-" + std::to_string(++files_));
    std::ofstream(path, std::ios::binary) << bytes;
    ASSERT_TRUE(process::start_detached(
        {"xclip", {"-selection", "clipboard", "-t", target, "-i", path.string()}}));
  }

  // Polls until the clipboard's text is `want` (xclip takes the selection a moment after
  // it started).
  void expect_text_soon(Clipboard& clipboard, const std::optional<std::string>& want) {
    std::optional<std::string> last;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      auto text = clipboard.get_text();
      ASSERT_TRUE(text.has_value()) << text.error().long_form();
      last = *text;
      if (last == want) return;
    }
    FAIL() << "clipboard text is " << (last ? "\"" + last->substr(0, 80) + "\"" : "none");
  }

  // A read on another thread, given up on (and failed) if it does not end within `within`.
  std::optional<std::string> read_within(Clipboard& clipboard, std::chrono::seconds within) {
    auto read = std::async(std::launch::async, [&] { return clipboard.get_text(); });
    if (read.wait_for(within) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end within " << within.count() << " s";
      clipboard.abandon_reads();
    }
    auto text = read.get();
    EXPECT_TRUE(text.has_value()) << text.error().long_form();
    return text ? *text : std::nullopt;
  }

  OwnXvfb xvfb_;
  env::ScopedEnv env_;
  testing::TempDir dir_;
  int files_ = 0;
};

TEST_F(ClipboardX11Test, TextsBothWaysWithTheirTargets) {
  auto clipboard = make_clipboard();
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().long_form();
  Clipboard& c = **clipboard;

  // Nobody owns the selection of a fresh display: no text.
  auto none = c.get_text();
  ASSERT_TRUE(none.has_value()) << none.error().long_form();
  EXPECT_EQ(*none, std::nullopt);

  // Ours, served while we own it: UTF-8 as UTF8_STRING and TEXT, Latin-1 as STRING.
  const std::string text = "Gr\u00fc\u00dfe \u2713 caf\u00e9\n\tline two";
  ASSERT_TRUE(c.set_text(text));
  EXPECT_EQ(xclip_out(), text);
  EXPECT_EQ(xclip_out("TEXT"), text);
  EXPECT_EQ(xclip_out("STRING"),
            "Gr\xfc\xdf"
            "e ? caf\xe9\n\tline two");
  const std::string targets = xclip_out("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
  auto own = c.get_text();
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(*own, text);

  // An empty text is placed as an empty string, not as "no text".
  ASSERT_TRUE(c.set_text(""));
  EXPECT_EQ(xclip_out(), "");

  // Another client takes the selection: its text is what we read from then on.
  xclip_in("from xclip \u00e9\u20ac");
  expect_text_soon(c, "from xclip \u00e9\u20ac");

  // An owner that offers STRING only: Latin-1 converted to UTF-8.
  xclip_in("caf\xe9", "STRING");
  expect_text_soon(c, "caf\u00e9");

  // Bytes that are not UTF-8 under UTF8_STRING count as no text.
  xclip_in("ok\xff\xfe");
  expect_text_soon(c, std::nullopt);

  // Setting again takes the selection back from xclip.
  ASSERT_TRUE(c.set_text("back"));
  EXPECT_EQ(xclip_out(), "back");
}

TEST_F(ClipboardX11Test, LargeTextsTravelInParts) {
  auto clipboard = make_clipboard();
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().long_form();
  Clipboard& c = **clipboard;

  // 1 MiB and a bit, with multi-byte characters across the part boundaries.
  std::string large;
  while (large.size() < (1U << 20))
    large += "line " + std::to_string(large.size()) + " \u00e9\u2713\n";
  ASSERT_TRUE(c.set_text(large));
  const std::string read = xclip_out();
  EXPECT_EQ(read.size(), large.size());
  EXPECT_TRUE(read == large);
  // A second reader while we own it gets it again, whole.
  EXPECT_TRUE(xclip_out() == large);

  // Reading stops at the size bound: the largest text it allows comes whole.
  std::string other = large.substr(0, ClipboardReadLimits{}.max_bytes);
  other.replace(0, 4, "LINE");
  xclip_in(other);
  expect_text_soon(c, other);
}

// Owners that answer too much: the read ends with no text once the owner has given more
// than the bound, long before the deadline, and the next owner's text reads as usual.
TEST_F(ClipboardX11Test, ReadsStopAtTheSizeBound) {
  const ClipboardReadLimits limits{.deadline = 60s, .max_bytes = 128 * 1024};
  const std::size_t part = 16 * 1024;
  const struct {
    const char* what;
    OwnerScript script;
    std::optional<std::size_t> text_bytes;
  } cases[] = {
      {"parts up to the bound", {true, part, limits.max_bytes}, limits.max_bytes},
      {"parts past the bound", {true, part, limits.max_bytes + 1}, std::nullopt},
      {"parts without end", {true, 2 * part, std::nullopt}, std::nullopt},
      {"one property at the bound", {false, 0, limits.max_bytes}, limits.max_bytes},
      {"one property past the bound", {false, 0, limits.max_bytes + 1}, std::nullopt},
  };
  auto clipboard = make_clipboard(limits);
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().long_form();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedOwner owner(c.script);
    ASSERT_TRUE(owner.owning());
    const auto text = read_within(**clipboard, 30s);
    if (c.text_bytes) {
      EXPECT_EQ(text, std::string(*c.text_bytes, 'x'));
    } else {
      EXPECT_EQ(text, std::nullopt);
      if (c.script.incr) {
        EXPECT_LE(owner.bytes_sent(), limits.max_bytes + 2 * c.script.part);
      }
    }
  }
  xclip_in("after them");
  expect_text_soon(**clipboard, "after them");
}

// Owners that never end their answer: the read ends with no text at the deadline.
TEST_F(ClipboardX11Test, ReadsEndAtTheDeadline) {
  const ClipboardReadLimits limits{.deadline = 300ms, .max_bytes = 128 * 1024};
  const OwnerScript scripts[] = {{true, 0, std::nullopt}, {true, 1, std::nullopt}};
  auto clipboard = make_clipboard(limits);
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().long_form();
  for (const OwnerScript& script : scripts) {
    SCOPED_TRACE(script.part == 0 ? "no part" : "one byte per part");
    ScriptedOwner owner(script);
    ASSERT_TRUE(owner.owning());
    const auto start = Clock::now();
    EXPECT_EQ(read_within(**clipboard, 30s), std::nullopt);
    EXPECT_GE(Clock::now() - start, limits.deadline);
    EXPECT_TRUE(owner.wait_until_answered(0ms));
  }
}

// The session's close abandons the reads: the one in progress ends at once, later ones do
// not ask the owner, and writes still work.
TEST_F(ClipboardX11Test, AbandonedReadEndsAtOnce) {
  auto clipboard = make_clipboard({.deadline = 600s});
  ASSERT_TRUE(clipboard.has_value()) << clipboard.error().long_form();
  Clipboard& c = **clipboard;
  ScriptedOwner owner({true, 0, std::nullopt});
  ASSERT_TRUE(owner.owning());
  auto read = std::async(std::launch::async, [&] { return c.get_text(); });
  ASSERT_TRUE(owner.wait_until_answered(20s));  // the read waits for a part now
  c.abandon_reads();
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
  auto text = read.get();
  ASSERT_TRUE(text.has_value()) << text.error().long_form();
  EXPECT_EQ(*text, std::nullopt);

  ScriptedOwner next({false, 0, 5});
  ASSERT_TRUE(next.owning());
  EXPECT_EQ(read_within(c, 20s), std::nullopt);
  EXPECT_FALSE(next.wait_until_answered(0ms));
  ASSERT_TRUE(c.set_text("still written"));
  EXPECT_EQ(xclip_out(), "still written");
}

}  // namespace
}  // namespace kav::platform
