#pragma once

// Ends a host session whose viewer never connected: after the wait, a session that still
// exists and whose peer connection is still new or connecting is reported on the
// peer-closed queue, and the agent main loop ends it as for a lost peer. The watchdog holds
// the session only weakly, so it neither keeps it alive nor delays its end.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_queue.h"
#include "core/settings.h"
#include "session/host_session.h"

namespace kav::session {

boost::asio::awaitable<void> viewer_connect_watchdog(
    std::string session_id, std::weak_ptr<HostSession> session, Sender<std::string> peer_closed_tx,
    std::chrono::milliseconds wait = Durations{}.viewer_connect_timeout);

}  // namespace kav::session
