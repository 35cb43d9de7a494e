#pragma once

// The managed states of the subsystems above the application shell, as start-up
// registers them: empty records until their subsystems fill them in. The viewer's
// registry and the call registry belong to the viewer and come in through
// StartupParts::manage_viewer_states.

#include <atomic>
#include <memory>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kav::app {

// The WhatsApp host supervisor: no host process, not stopping.
struct WaHost {};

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

// Stops the WhatsApp host at application exit; with no host process there is nothing
// to stop.
inline void shutdown_wa_host(WaHost&) {}

}  // namespace kav::app
