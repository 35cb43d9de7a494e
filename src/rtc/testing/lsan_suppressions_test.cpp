// GLib and GStreamer keep process-wide allocations (type system, registry, thread
// pools) until exit by design; the leak checker of the sanitizer build is told so.
// Leaks of our own allocations are still reported.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgstreamer-1.0.so\n";
}
