#include "backend/backend_switch.h"

#include <utility>

#include "build_info.h"

namespace kav::backend {

boost::asio::awaitable<Status> switch_backend(app::SharedAgentRuntime& runtime,
                                              app::ReconnectNotify& reconnect,
                                              session::SessionHost& session_host,
                                              std::string backend_url,
                                              const BackendSwitchEnvironment& environment) {
  const std::string fallback = environment.fallback_url.empty()
                                   ? std::string(build::default_backend_url)
                                   : environment.fallback_url;
  {
    auto state = co_await runtime.lock();
    state->config.backend_url = app::normalize_backend_url(backend_url, fallback);
    state->config.kav_id.reset();
    state->config.device_id.reset();
    state->config.device_token.reset();
    state->connection_state = std::string(app::connection_state::connecting);
    state->last_error.reset();
    // The connection's other senders keep the outgoing queue open.
    state->signaling_tx.reset();
    if (auto live = std::exchange(state->live_session, nullptr)) {
      co_await session_host.close_host_session(std::move(live));
    }
    state->active_session.reset();
    const Status saved = environment.save_config ? environment.save_config(state->config)
                                                 : app::save_agent_config(state->config);
    if (!saved) co_return saved;
  }
  reconnect.notify();
  co_return Status{};
}

}  // namespace kav::backend
