#pragma once

#include <chrono>

namespace kav {

// Every time-out, pause and period of the product, measured on the monotonic clock. The
// defaults are the product's values; tests shorten them to milliseconds. Later features add
// their own fields here.
struct Durations {
  // The whole opening of the signaling WebSocket (name resolution, TCP, TLS, upgrade) must
  // finish within this.
  std::chrono::milliseconds signaling_connect_timeout = std::chrono::seconds(15);
  // The longest wait for the next signaling message of any kind before the client gives up
  // on the connection; every message starts a fresh wait.
  std::chrono::milliseconds signaling_idle_timeout = std::chrono::seconds(70);
  // The period of the device heartbeat while connected.
  std::chrono::milliseconds heartbeat_interval = std::chrono::seconds(20);
  // The bound of the whole device registration exchange, so a backend that never answers
  // cannot hold the agent in registration.
  std::chrono::milliseconds registration_timeout = std::chrono::seconds(15);
  // The wait after a failed registration before the next one; the reconnect signal cuts
  // it short.
  std::chrono::milliseconds registration_retry_pause = std::chrono::seconds(5);
  // The pause after a signaling connection was torn down before registering again; the
  // reconnect signal does not shorten it.
  std::chrono::milliseconds reconnect_pause = std::chrono::seconds(3);
  // The bound of one signed request of a UI command to the backend, from connecting to the
  // end of the body.
  std::chrono::milliseconds signed_request_timeout = std::chrono::seconds(15);
  // How long a started host session may wait for its viewer to connect before it is ended.
  std::chrono::milliseconds viewer_connect_timeout = std::chrono::seconds(60);
  // How long a blocking-pool thread waits for a new job before it ends.
  std::chrono::milliseconds blocking_pool_idle = std::chrono::seconds(10);
};

}  // namespace kav
