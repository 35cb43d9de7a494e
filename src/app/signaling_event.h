#pragma once

// Queuing one event on the outgoing signaling queue (send_signaling_event). It
// lives beside the shared agent state so that the backend link and the session host both
// reach it.

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/agent_records.h"
#include "core/error.h"

namespace kav::app {

// Queues the event "42[name,payload]" (objects key-sorted at every depth). Never waits and
// never logs; fails when the queue is closed, or full because the backend reads nothing
// (which ends that connection), with "Signaling outbound channel closed: {}".
Status send_signaling_event(const SignalingSender& tx, std::string_view name,
                            nlohmann::json payload);

}  // namespace kav::app
