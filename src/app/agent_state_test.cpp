/*
 * Checks the state built by make_shared_state: its initial values, the lock's arrival order, the
 * peer-closed queue and the reconnect signal. Tests that need coroutines spawn them with run_task
 * on a local io_context, then drive them from the test's own thread with run or poll. Results come
 * back through raw pointers to locals of the test body, which outlive the calls that drive the
 * tasks.
 */
#include "app/agent_state.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::app {
namespace {

namespace asio = boost::asio;

PersistedAgentConfig test_config() {
  PersistedAgentConfig config;
  config.backend_url = "https://support.example.com";
  config.organization_slug = "org";
  config.hardware_fingerprint = "fp";
  return config;
}

// An exception that escapes the task is rethrown from the completion handler, so it surfaces from
// io.run() or io.poll() in the test body.
void run_task(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
}

// Coroutine bodies take what they use as parameters: a coroutine lambda's captures would
// dangle once the lambda object is gone.
asio::awaitable<void> check_initial(SharedAgentRuntime* runtime, PersistedAgentConfig config) {
  auto state = co_await runtime->lock();
  EXPECT_EQ(state->config, config);
  EXPECT_EQ(state->connection_state, "connecting");
  EXPECT_EQ(state->monitors.size(), 1u);
  // A failed EXPECT above does not end the coroutine, so the empty list is handled here before
  // indexing.
  EXPECT_EQ(state->monitors.empty() ? "" : state->monitors[0].id, "DP-1");
  EXPECT_FALSE(state->last_error || state->signaling_tx || state->pending_request ||
               state->approved_request || state->active_session);
  EXPECT_EQ(state->live_session, nullptr);
}

TEST(AgentState, StartsConnectingWithTheDisplaysAndEveryOptionalEmpty) {
  platform::MonitorInfo display;
  display.id = "DP-1";
  SharedState shared = make_shared_state(test_config(), {display});
  asio::io_context io;
  run_task(io, check_initial(shared.runtime.get(), test_config()));
  io.run();
}

// The first holder keeps the lock across suspensions; the others queue behind it.
asio::awaitable<void> first_holder(asio::io_context* io, SharedAgentRuntime* runtime,
                                   std::vector<std::string>* order) {
  auto state = co_await runtime->lock();
  order->push_back("first in");
  // Each post sends the continuation to the back of the io_context's queue, which gives the later
  // holders a chance to run and wait on the lock while it is held.
  co_await asio::post(*io, asio::use_awaitable);
  co_await asio::post(*io, asio::use_awaitable);
  state->connection_state = std::string(connection_state::online);
  order->push_back("first out");
}

asio::awaitable<void> later_holder(SharedAgentRuntime* runtime, std::vector<std::string>* order,
                                   std::string name) {
  auto state = co_await runtime->lock();
  order->push_back(name + " sees " + state->connection_state);
  state.unlock();
}

TEST(AgentState, HoldersTakeTheLockOneAtATimeInArrivalOrder) {
  SharedState shared = make_shared_state(test_config(), {});
  asio::io_context io;
  std::vector<std::string> order;
  // The spawn order sets the arrival order at the lock that the expected list relies on.
  run_task(io, first_holder(&io, shared.runtime.get(), &order));
  run_task(io, later_holder(shared.runtime.get(), &order, "second"));
  run_task(io, later_holder(shared.runtime.get(), &order, "third"));
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first in", "first out", "second sees online",
                                             "third sees online"}));
}

TEST(AgentState, PeerClosedSendsNeverWaitAndReachTheLoopInOrder) {
  SharedState shared = make_shared_state(test_config(), {});
  Sender<std::string> loop_copy = shared.peer_closed_tx->sender;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(shared.peer_closed_tx->sender.send("s" + std::to_string(i)).has_value());
  }
  // The copied sender feeds the same queue, behind the 1000 items already there.
  ASSERT_TRUE(loop_copy.send("last").has_value());
  EXPECT_EQ(shared.peer_closed_rx.try_recv(), "s0");
  // Once the receiver is gone the queue is closed.
  { Receiver<std::string> gone = std::move(shared.peer_closed_rx); }
  EXPECT_FALSE(loop_copy.send("x").has_value());
}

asio::awaitable<void> wait_twice(ReconnectNotify* reconnect, int* wakeups) {
  co_await reconnect->wait();
  ++*wakeups;
  co_await reconnect->wait();  // no second permit: stays waiting
  ++*wakeups;
}

TEST(AgentState, ReconnectRaisesBeforeTheWaitGiveOneWakeUp) {
  SharedState shared = make_shared_state(test_config(), {});
  shared.reconnect->notify();
  // Two raises with no waiter collapse into one stored wake-up, so the first wait passes and the
  // second suspends with wakeups at 1.
  shared.reconnect->notify();
  asio::io_context io;
  int wakeups = 0;
  run_task(io, wait_twice(shared.reconnect.get(), &wakeups));
  // poll runs the handlers that are ready and returns, even though the task is still suspended in
  // its second wait.
  io.poll();
  EXPECT_EQ(wakeups, 1);
  shared.reconnect->notify();
  io.poll();
  EXPECT_EQ(wakeups, 2);
}

}  // namespace
}  // namespace kav::app
