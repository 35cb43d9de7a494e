#pragma once

// The ICE policy every peer connection of the agent is built with: UDP over IPv4 only,
// and no loopback, link-local, IPv6 or container and virtual-machine interfaces.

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

}  // namespace kav::peer
