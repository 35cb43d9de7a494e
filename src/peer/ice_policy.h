#pragma once

// The ICE policy every peer connection of the agent is built with: UDP over IPv4 only,
// and no loopback, link-local, IPv6 or container and virtual-machine interfaces.

#include <cstddef>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "rtc/peer_connection.h"

namespace kav::peer {

// A new setting engine with the policy; one per peer connection.
rtc::SettingEngine build_setting_engine();

// True to let ICE gather candidates on the address.
bool ice_ip_filter(const boost::asio::ip::address& address);

// True to let ICE gather candidates on the interface (its name as the OS reports it).
bool ice_interface_filter(std::string_view name);

// The longest candidate text taken from the other side. A real candidate line is one to
// two hundred bytes; even with the longest value each field may have (two host names of
// 253 characters, a username fragment of 256, a 32-character foundation, the usual
// extensions) it stays under 1000.
inline constexpr std::size_t max_candidate_text = 1024;

// Whether a remote candidate's text could be a candidate line at all. A longer one is
// refused before it is logged or handed to the WebRTC stack: it would only cost memory,
// and log lines that a real candidate never makes.
constexpr bool fits_candidate_line(std::string_view candidate) {
  return candidate.size() <= max_candidate_text;
}

}  // namespace kav::peer
