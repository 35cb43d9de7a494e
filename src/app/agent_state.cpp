/*
 * Suspends callers until the state lock is free, and builds the start-up bundle in which the
 * peer-closed sender and receiver are the two ends of one queue.
 */
#include "app/agent_state.h"

#include <boost/asio/use_awaitable.hpp>

namespace kav::app {

boost::asio::awaitable<SharedAgentRuntime::Guard> SharedAgentRuntime::lock() {
  // The mutex guard moves into the result, so the lock stays held after this coroutine returns.
  AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Guard(std::move(guard), &value_);
}

SharedState make_shared_state(PersistedAgentConfig config,
                              std::vector<platform::MonitorInfo> monitors) {
  AgentRuntime runtime;
  runtime.config = std::move(config);
  runtime.monitors = std::move(monitors);
  auto [tx, rx] = make_queue<std::string>();
  return SharedState{std::make_shared<SharedAgentRuntime>(std::move(runtime)),
                     std::make_shared<PeerClosedSender>(PeerClosedSender{std::move(tx)}),
                     std::move(rx), std::make_shared<ReconnectNotify>()};
}

}  // namespace kav::app
