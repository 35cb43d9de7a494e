#pragma once

// The managed states of the subsystems above the application shell, as start-up
// registers them: empty records until their subsystems fill them in. The viewer's
// registry and the call registry belong to the viewer and come in through
// StartupParts::manage_viewer_states.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/process/child_process.h"
#include "platform/webview/shell.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kav::app {

// The WhatsApp host supervisor's record (the toolbox drives it): no host process, not
// stopping. One blocking mutex guards it; the host's standard input is shared so that
// writes happen outside the lock, and a host that stops reading can block neither the UI
// thread, nor the exit watcher, nor the shutdown at exit.
struct WaHostSettings {
  std::chrono::milliseconds watch_period{500};
  std::chrono::milliseconds shutdown_grace{4000};
  std::chrono::milliseconds shutdown_poll{100};
  // A host that ran longer than this before it exited restarts after the shortest pause.
  std::chrono::milliseconds long_run{300'000};
  // The restart pauses are this unit times 2, 4, 8, 16, 32, then 60.
  std::chrono::milliseconds backoff_unit{1000};
  // A write the host has not taken by then ends the host.
  std::chrono::milliseconds write_timeout{10'000};
};

struct WaHost {
  std::mutex mutex;
  // Wakes the host's exit watcher (a shutdown) and tells a shutdown that a thread ended.
  std::condition_variable changed;
  // The host's reader and watcher threads still running: a shutdown waits for them, so
  // that none emits or logs after it.
  std::uint32_t threads = 0;
  // Present exactly while the host counts as running.
  std::shared_ptr<process::PipeWriter> stdin_pipe;
  std::optional<process::Child> child;
  std::uint64_t generation = 0;
  std::uint32_t restarts = 0;
  bool stopping = false;
  WaHostSettings settings;
};

// The speed test: whether one runs, and the request to stop it. `cancel` is shared so that
// a running test keeps its flag even while the state is being torn down.
struct SpeedTestState {
  std::atomic<bool> running{false};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// Session secrets by session id: kept in memory only, never written or logged;
// the mutex is held for one insert, lookup or removal.
struct SessionSecrets {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> tokens;
};

// Stops the WhatsApp host for good (application exit, or a restart of the whole agent):
// the host gets the shutdown line and its standard input closes; a host still running
// after the grace period is killed. No start happens afterwards. Returns when no host
// process is left and the host's threads have ended (or after a second grace period, for
// a reader still held by a process the platform cannot end).
void shutdown_wa_host(WaHost& host);
// The same through the application's managed state; nothing when none is registered.
void shutdown_wa_host(const platform::AppHandle& app);

}  // namespace kav::app
