#pragma once

// Test helpers for the hosted session (tests only): the technician's side of the sealing
// and the events the agent queued on signaling.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/async_queue.h"
#include "peer/session_cipher.h"
#include "peer/session_crypto.h"

namespace kav::testing {

inline std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Held by a test that installs a session's keys in the process-wide slot, directly or by
// starting a session: it empties the slot again when the test ends, as the process starts,
// so that the next test in the same binary does not seal and open with those keys. Declare
// it before the runtime, so that it acts after the runtime's threads have ended.
class SessionKeysGuard {
 public:
  SessionKeysGuard() = default;
  SessionKeysGuard(const SessionKeysGuard&) = delete;
  SessionKeysGuard& operator=(const SessionKeysGuard&) = delete;
  ~SessionKeysGuard() { peer::current_session_crypto().install(nullptr); }
};

// The technician: seals with viewer-to-host, opens with host-to-viewer.
class ViewerSealing {
 public:
  ViewerSealing(std::string_view session_id, std::string_view token) {
    slot_.install(std::make_shared<peer::SessionCrypto>(
        peer::derive_direction_keys(text_bytes(session_id), text_bytes(token),
                                    peer::viewer_to_host_label),
        peer::derive_direction_keys(text_bytes(session_id), text_bytes(token),
                                    peer::host_to_viewer_label)));
  }
  std::string seal(std::string_view label, std::string_view text) {
    return slot_.seal(label, text);
  }
  std::optional<std::string> open(std::string_view label, std::string_view sealed) {
    return slot_.open(label, sealed);
  }

 private:
  peer::SessionCryptoSlot slot_;
};

// One "42[name,payload]" frame of the outgoing signaling queue.
struct QueuedEvent {
  std::string name;
  nlohmann::json payload;
};

inline std::vector<QueuedEvent> drain_events(Receiver<std::string>& rx) {
  std::vector<QueuedEvent> out;
  while (auto frame = rx.try_recv()) {
    auto packet = nlohmann::json::parse(frame->substr(2));
    out.push_back({packet.at(0).get<std::string>(), packet.at(1)});
  }
  return out;
}

}  // namespace kav::testing
