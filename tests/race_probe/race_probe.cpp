// A data race of our own where the race checker's suppressions for the libraries we do not
// build with it must not hide it: between two plain threads, on a thread GLib started, in a
// GLib main-loop callback and in a GStreamer pad probe. Run under the checker with the
// project's suppressions, each case is expected to be reported (the tests look for the
// report). Usage: kav_race_probe plain|glib-thread|main-loop|pad-probe

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <glib.h>
#include <gst/gst.h>

namespace {

int shared_value = 0;
// Relaxed: it orders nothing the checker sees, so the two writes stay unordered for it.
std::atomic<bool> first_written{false};

__attribute__((noinline)) void racy_write(int value) {
  shared_value = value;
}

void write_first() {
  racy_write(1);
  first_written.store(true, std::memory_order_relaxed);
}

void write_second() {
  while (!first_written.load(std::memory_order_relaxed)) std::this_thread::yield();
  racy_write(2);
}

int plain() {
  std::thread thread(write_first);
  write_second();
  thread.join();
  return 0;
}

int glib_thread() {
  GThread* thread = g_thread_new(
      "race-probe",
      [](gpointer) -> gpointer {
        write_first();
        return nullptr;
      },
      nullptr);
  write_second();
  g_thread_join(thread);
  return 0;
}

int main_loop() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::thread thread(write_first);
  g_idle_add(
      [](gpointer data) -> gboolean {
        write_second();
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  thread.join();
  g_main_loop_unref(loop);
  return 0;
}

int pad_probe() {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch("fakesrc num-buffers=1 ! fakesink name=sink", &error);
  if (!pipeline) {
    std::fprintf(stderr, "no pipeline: %s\n", error ? error->message : "?");
    return 1;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  GstPad* pad = gst_element_get_static_pad(sink, "sink");
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer) -> GstPadProbeReturn {
        write_first();
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
  gst_object_unref(pad);
  gst_object_unref(sink);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  write_second();
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_message_unref(gst_bus_timed_pop_filtered(
      bus, 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* which = argc > 1 ? argv[1] : "";
  if (std::strcmp(which, "plain") == 0) return plain();
  if (std::strcmp(which, "glib-thread") == 0) return glib_thread();
  if (std::strcmp(which, "main-loop") == 0) return main_loop();
  if (std::strcmp(which, "pad-probe") == 0) return pad_probe();
  std::fprintf(stderr, "usage: %s plain|glib-thread|main-loop|pad-probe\n", argv[0]);
  return 2;
}
