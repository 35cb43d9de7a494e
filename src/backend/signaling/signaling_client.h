#pragma once

// The Socket.IO signaling link to the backend (Engine.IO 4 over WebSocket only, default
// namespace, text packets only). The client answers the Engine.IO open packet and pings
// itself, hands out a sender of its outgoing queue for every connect acknowledgement, and
// passes every event on. It does no reconnecting and no authentication of its own.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/signaling_event.h"
#include "core/async/async_queue.h"
#include "core/async/byte_budget.h"
#include "core/error.h"
#include "core/settings.h"
#include "core/text/json.h"

namespace kav::backend {

// A sender of the outgoing signaling queue: every item is one Engine.IO text packet.
using SignalingSender = Sender<std::string>;

struct SignalingEvent {
  std::string name;
  json::Value payload;  // null when the event came without one
  // The event's share of the bytes that may wait for the agent loop, given back when the
  // event is dropped.
  ByteBudget::Lease held{};
};

// What one connection may make the agent hold. The defaults are the product's values.
struct SignalingLimits {
  // The largest message taken; a larger one ends the connection. The largest events are a
  // session description (webrtc:answer: a browser's runs from 3 to about 20 KB) and an ICE
  // server list (session:approved: well under 10 KB); this leaves room several times over.
  std::size_t max_message = 128 * 1024;
  // An event's payload as a value tree (json::tree_bytes). A message that is mostly one
  // text costs about its size; one of small values costs 10 to 40 times its size and is
  // dropped, as an event that cannot be read is.
  std::size_t max_event_tree = 4 * 128 * 1024;
  // Events waiting for the agent loop, by their trees' bytes: past it the connection is
  // not read until the loop has taken some.
  std::size_t max_waiting_events = 1024 * 1024;
  // Texts waiting to be written to the backend: a backend that leaves this much unread is
  // not reading, and the connection is dropped.
  std::size_t max_unsent = 1024 * 1024;
};

// Trims, drops every trailing "/", maps http(s) to ws(s) (any other text gets "ws://" in
// front) and appends "/socket.io/?EIO=4&transport=websocket".
std::string signaling_url(std::string_view backend_url);

// Queues the event "42[name,payload]" (app/signaling_event.h).
using app::send_signaling_event;

// One connection attempt, from connecting to the end of the reading loop. Ends with success
// when an established connection ends (its ending is logged here), with an error when it
// could not be opened. The first connect acknowledgement hands out a sender; a repeated one
// is ignored, with one warning per connection. Cancelling the task stops its writer too.
boost::asio::awaitable<Status> run_signaling_client(std::string backend_url,
                                                    Sender<SignalingSender> connected_tx,
                                                    Sender<SignalingEvent> events_tx,
                                                    Durations durations = {},
                                                    SignalingLimits limits = {});

}  // namespace kav::backend
