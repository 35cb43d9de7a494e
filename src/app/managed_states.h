#pragma once

// The managed states of the subsystems above the application shell, as start-up
// registers them: empty records until their subsystems fill them in.

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kav::app {

// The viewer peers the page opened: empty.
struct ViewerRegistry {};

// Registered for the call commands; no command takes it and it holds no data.
struct CallRegistry {};

// The WhatsApp host supervisor: no host process, not stopping.
struct WaHost {};

// The speed test: not running, cancel flag clear.
struct SpeedTestState {};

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
