#pragma once

// The fixed session keys that the sealing benchmarks seal and open with, and the host's
// key record made from them.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "peer/session_crypto.h"

namespace kav::bench {

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline const peer::DirectionKeys h2v = peer::derive_direction_keys(
    bytes("bench-session"), bytes("bench-token"), peer::host_to_viewer_label);
inline const peer::DirectionKeys v2h = peer::derive_direction_keys(
    bytes("bench-session"), bytes("bench-token"), peer::viewer_to_host_label);

inline std::shared_ptr<peer::SessionCrypto> host() {
  return std::make_shared<peer::SessionCrypto>(h2v, v2h);
}

}  // namespace kav::bench
