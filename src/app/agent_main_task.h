#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/agent_state.h"

namespace kav::app {

// The agent main task. It runs until the process ends; until the backend link exists it
// only waits.
boost::asio::awaitable<void> run_agent_loop(AgentTaskStart start);

}  // namespace kav::app
