// The desktop the streaming test shows and works on: a full-screen window painted with
// the rectangles named on the command line ("x,y,w,h,RRGGBB" each), a small square in the
// bottom-left corner that changes every 33 ms (so the desktop never idles), and every key
// and button event the window gets written to standard output, one line each:
//
//   ready
//   key press Shift_L 50
//   button press 1 640 240
//
// Windows that open later (the agent's own) would cover it and take the keyboard, so it
// raises itself and takes the focus back every 200 ms. It runs until it is killed.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Block {
  int x, y;
  unsigned w, h;
  unsigned long rgb;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Block> blocks;
  for (int i = 1; i < argc; ++i) {
    Block b{};
    if (std::sscanf(argv[i], "%d,%d,%u,%u,%lx", &b.x, &b.y, &b.w, &b.h, &b.rgb) != 5) {
      std::fprintf(stderr, "bad block %s\n", argv[i]);
      return 2;
    }
    blocks.push_back(b);
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const int screen = DefaultScreen(d);
  const auto width = static_cast<unsigned>(DisplayWidth(d, screen));
  const auto height = static_cast<unsigned>(DisplayHeight(d, screen));
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.event_mask =
      KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | ExposureMask;
  Window window =
      XCreateWindow(d, RootWindow(d, screen), 0, 0, width, height, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
  XMapRaised(d, window);
  GC gc = XCreateGC(d, window, 0, nullptr);
  auto paint = [&] {
    for (const Block& b : blocks) {
      XSetForeground(d, gc, b.rgb);
      XFillRectangle(d, window, gc, b.x, b.y, b.w, b.h);
    }
  };
  XSync(d, False);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  paint();
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);

  bool lit = false;
  auto next_tick = std::chrono::steady_clock::now();
  auto next_raise = next_tick;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == Expose) {
        paint();
      } else if (e.type == KeyPress || e.type == KeyRelease) {
        KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        std::printf("key %s %s %u\n", e.type == KeyPress ? "press" : "release",
                    name != nullptr ? name : "?", e.xkey.keycode);
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        std::printf("button %s %u %d %d\n", e.type == ButtonPress ? "press" : "release",
                    e.xbutton.button, e.xbutton.x_root, e.xbutton.y_root);
      }
      std::fflush(stdout);
    }
    if (std::chrono::steady_clock::now() >= next_raise) {
      next_raise += std::chrono::milliseconds(200);
      XRaiseWindow(d, window);
      XSetInputFocus(d, window, RevertToParent, CurrentTime);
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      next_tick += std::chrono::milliseconds(33);
      lit = !lit;
      XSetForeground(d, gc, lit ? 0xFFFFFF : 0x000000);
      XFillRectangle(d, window, gc, 0, static_cast<int>(height) - 16, 16, 16);
      XFlush(d);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
