#pragma once

// Connecting GLib signals and pad probes to C++ objects without keeping them alive:
// each connection owns a weak reference that GLib frees when the connection goes. The
// reference is handed over to the stack's threads (core/handoff.h): what was done before
// the connection comes before its handlers for the race checker too.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "core/handoff.h"

namespace kav::rtc::gst {

template <class T>
using WeakData = std::weak_ptr<T>;

template <class T>
gpointer new_weak_data(const std::shared_ptr<T>& object) {
  gpointer data = std::make_unique<WeakData<T>>(object).release();
  handoff::handed_over(data);
  return data;
}

template <class T>
void free_weak_data(gpointer data) {
  handoff::taken_over(data);
  std::unique_ptr<WeakData<T>> owned(static_cast<WeakData<T>*>(data));
}

template <class T>
void free_weak_closure_data(gpointer data, GClosure*) {
  free_weak_data<T>(data);
}

// The object behind a connection's data, or nullptr once it is gone.
template <class T>
std::shared_ptr<T> lock(gpointer data) {
  handoff::Visit visit(data);
  return static_cast<WeakData<T>*>(data)->lock();
}

// Signal handlers of several instances, disconnected together.
class SignalConnections {
 public:
  template <class T>
  void connect(gpointer instance, const char* signal, GCallback callback,
               const std::shared_ptr<T>& object) {
    const gulong id = g_signal_connect_data(instance, signal, callback, new_weak_data(object),
                                            &free_weak_closure_data<T>, GConnectFlags(0));
    std::lock_guard lock(mutex_);
    handlers_.emplace_back(G_OBJECT(g_object_ref(instance)), id);
  }

  void disconnect_all() {
    std::vector<std::pair<GObject*, gulong>> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers.swap(handlers_);
    }
    for (auto& [instance, id] : handlers) {
      if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
      g_object_unref(instance);
    }
  }

  ~SignalConnections() { disconnect_all(); }

 private:
  std::mutex mutex_;
  std::vector<std::pair<GObject*, gulong>> handlers_;
};

// Casts a handler of any signature to the GCallback GLib stores.
template <class F>
GCallback callback(F* function) {
  return reinterpret_cast<GCallback>(function);
}

}  // namespace kav::rtc::gst
