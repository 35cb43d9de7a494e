#include "app/agent_main_task.h"

namespace kav::app {

boost::asio::awaitable<void> run_agent_loop(AgentTaskStart start) {
  // Nothing raises this: the task holds its start record and waits for the process end.
  AsyncSignal never;
  co_await never.wait();
  (void)start;
}

}  // namespace kav::app
