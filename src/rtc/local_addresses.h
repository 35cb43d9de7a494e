#pragma once

// The local addresses ICE may gather on, chosen before gathering starts: giving the
// ICE agent only these is what keeps the others from the peer, also as peer-reflexive
// candidates.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "rtc/peer_connection.h"

namespace kav::rtc {

struct LocalAddress {
  std::string interface_name;
  boost::asio::ip::address address;
};

// Addresses of the interfaces that are up, as the OS lists them.
std::vector<LocalAddress> list_local_addresses();

// The addresses that pass the engine's filters and network types, in list order,
// without repeats.
std::vector<boost::asio::ip::address> allowed_local_addresses(
    const std::vector<LocalAddress>& addresses, const SettingEngine& engine);

}  // namespace kav::rtc
