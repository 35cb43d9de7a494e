/*
 * Pairs each kind of object with its release call, as stateless deleters for unique_ptr, so a
 * reference is dropped when its handle goes out of scope. A raw pointer put into a handle must
 * carry a reference the handle may give up; for a borrowed pointer, `ref` takes a new one first.
 */
#pragma once

// Owning handles for the GStreamer and GLib objects the backend keeps.

#include <memory>
#include <string>

#include <gst/gst.h>

namespace kav::rtc::gst {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) gst_object_unref(object);
  }
};
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
struct StructureFree {
  void operator()(GstStructure* structure) const {
    if (structure) gst_structure_free(structure);
  }
};
struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct PromiseUnref {
  void operator()(GstPromise* promise) const {
    if (promise) gst_promise_unref(promise);
  }
};

template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;
using PromisePtr = std::unique_ptr<GstPromise, PromiseUnref>;

// A new reference to a floating or owned GStreamer object.
template <class T>
ObjectPtr<T> ref(T* object) {
  // Null gives an empty handle. gst_object_ref adds a reference without sinking a floating one.
  return ObjectPtr<T>(object ? static_cast<T*>(gst_object_ref(object)) : nullptr);
}

// Takes over `text`, which must be memory for g_free: it is copied, then freed even if the copy
// throws. Null becomes an empty string.
inline std::string take_string(gchar* text) {
  CharPtr owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace kav::rtc::gst
