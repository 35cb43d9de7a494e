/*
 * Waits once for the given time, then reports the session on the peer-closed queue if its
 * connection is still new or connecting. The record is held only weakly during the wait, so the
 * timer does not keep an ended session alive.
 */
#include "session/viewer_watchdog.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace kav::session {

boost::asio::awaitable<void> viewer_connect_watchdog(std::string session_id,
                                                     std::weak_ptr<HostSession> session,
                                                     Sender<std::string> peer_closed_tx,
                                                     std::chrono::milliseconds wait) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
  co_await timer.async_wait(boost::asio::use_awaitable);
  const auto alive = session.lock();
  if (!alive || !alive->peer_connection) co_return;
  const auto state = alive->peer_connection->connection_state();
  if (state != rtc::PeerConnectionState::new_ && state != rtc::PeerConnectionState::connecting) {
    co_return;  // failed and closed were reported by the connection's own callback
  }
  // Logged first, because the send below moves session_id away.
  log::get("kav_voda_agent")->warn("Viewer never connected to session {}", session_id);
  (void)peer_closed_tx.send(std::move(session_id));
}

}  // namespace kav::session
