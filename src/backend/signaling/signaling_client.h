#pragma once

// The Socket.IO signaling link to the backend (Engine.IO 4 over WebSocket only, default
// namespace, text packets only). The client answers the Engine.IO open packet and pings
// itself, hands out a sender of its outgoing queue for every connect acknowledgement, and
// passes every event on. It does no reconnecting and no authentication of its own.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/signaling_event.h"
#include "core/async/async_queue.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/text/json.h"

namespace kav::backend {

// A sender of the outgoing signaling queue: every item is one Engine.IO text packet.
using SignalingSender = Sender<std::string>;

struct SignalingEvent {
  std::string name;
  json::Value payload;  // null when the event came without one
};

// Trims, drops every trailing "/", maps http(s) to ws(s) (any other text gets "ws://" in
// front) and appends "/socket.io/?EIO=4&transport=websocket".
std::string signaling_url(std::string_view backend_url);

// Queues the event "42[name,payload]" (app/signaling_event.h).
using app::send_signaling_event;

// One connection attempt, from connecting to the end of the reading loop. Ends with success
// when an established connection ends (its ending is logged here), with an error when it
// could not be opened. Cancelling the task stops its writer too.
boost::asio::awaitable<Status> run_signaling_client(std::string backend_url,
                                                    Sender<SignalingSender> connected_tx,
                                                    Sender<SignalingEvent> events_tx,
                                                    Durations durations = {});

}  // namespace kav::backend
