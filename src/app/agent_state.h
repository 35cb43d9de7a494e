#pragma once

// The agent's backend-facing state: one record behind one first-in-first-out async lock,
// shared by the agent main task and the UI commands; beside it the peer-closed queue and
// the reconnect signal.
//
// Lock rules: copy what you need and release the lock before any network request and
// before a host session starts; hold it across sends on the outgoing signaling queue
// (they never wait) and across the close of a live session; take it before any lock of a
// session, never while holding one. The capture thread and WebRTC callbacks never take
// it: they reach the agent loop through the peer-closed queue. There is deliberately no
// blocking way to take it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent_config.h"
#include "app/agent_records.h"
#include "core/async/async_mutex.h"
#include "core/async/async_queue.h"
#include "core/async/async_signal.h"
#include "platform/capture/monitor_info.h"

namespace kav::app {

// The only values of AgentRuntime::connection_state.
namespace connection_state {
inline constexpr std::string_view connecting = "connecting";
inline constexpr std::string_view offline = "offline";
inline constexpr std::string_view online = "online";
inline constexpr std::string_view pending_consent = "pending_consent";
inline constexpr std::string_view in_session = "in_session";
}  // namespace connection_state

struct AgentRuntime {
  PersistedAgentConfig config;
  std::string connection_state = std::string(connection_state::connecting);
  std::optional<std::string> last_error;
  // Never written after start-up.
  std::vector<platform::MonitorInfo> monitors;
  // Present only while the signaling connection is up.
  std::optional<SignalingSender> signaling_tx;
  std::optional<ConnectionRequestPayload> pending_request;
  std::optional<ApprovedRequest> approved_request;
  std::optional<ActiveSessionInfo> active_session;
  // The shared handle of the running host session; empty when none runs.
  std::shared_ptr<HostSession> live_session;
};

// AgentRuntime inside its lock, as one shared object.
class SharedAgentRuntime {
 public:
  // The record while the lock is held; the hold ends with the guard.
  class Guard {
   public:
    AgentRuntime& operator*() const { return *value_; }
    AgentRuntime* operator->() const { return value_; }
    void unlock() {
      lock_.unlock();
      value_ = nullptr;
    }

   private:
    friend class SharedAgentRuntime;
    Guard(AsyncMutex::Guard lock, AgentRuntime* value) : lock_(std::move(lock)), value_(value) {}
    AsyncMutex::Guard lock_;
    AgentRuntime* value_;
  };

  explicit SharedAgentRuntime(AgentRuntime initial) : value_(std::move(initial)) {}

  // Waits, in arrival order, without blocking a thread.
  boost::asio::awaitable<Guard> lock();

 private:
  AsyncMutex mutex_;
  AgentRuntime value_;
};

// The managed sender of the peer-closed queue: session ids of hosted sessions whose peer
// went away. Sending never waits and does not fail while the agent loop lives.
struct PeerClosedSender {
  Sender<std::string> sender;
};

// The reconnect signal: stores at most one wake-up.
class ReconnectNotify : public AsyncSignal {};

// What start-up hands to the agent main task, by value.
struct AgentTaskStart {
  std::shared_ptr<SharedAgentRuntime> state;
  Sender<std::string> peer_closed_tx;
  Receiver<std::string> peer_closed_rx;
  std::shared_ptr<ReconnectNotify> reconnect;
};

// The state start-up creates in its step 4.
struct SharedState {
  std::shared_ptr<SharedAgentRuntime> runtime;
  std::shared_ptr<PeerClosedSender> peer_closed_tx;
  Receiver<std::string> peer_closed_rx;
  std::shared_ptr<ReconnectNotify> reconnect;
};

// AgentRuntime from the resolved configuration and the display list, "connecting" and
// every optional field empty; then the peer-closed queue and the reconnect signal.
SharedState make_shared_state(PersistedAgentConfig config,
                              std::vector<platform::MonitorInfo> monitors);

}  // namespace kav::app
