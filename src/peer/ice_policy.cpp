#include "peer/ice_policy.h"

#include <array>
#include <chrono>
#include <string>

namespace kav::peer {

namespace {

// Names of container and virtual-machine adapters: their addresses are unreachable for
// the peer and only slow ICE down or reveal the machine's set-up.
constexpr std::array<std::string_view, 10> rejected_prefixes{
    "docker", "br-", "veth", "virbr", "vboxnet", "vmnet", "lxcbr", "lxdbr", "cni", "flannel"};
constexpr std::array<std::string_view, 5> rejected_parts{"vethernet", "virtualbox", "vmware",
                                                         "hyper-v", "wsl"};

// Only A to Z: the names are compared with ASCII patterns, whatever the locale.
std::string ascii_lower(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

rtc::SettingEngine build_setting_engine() {
  rtc::SettingEngine engine;
  engine.network_types = {rtc::NetworkType::udp4};
  engine.prflx_acceptance_wait = std::chrono::milliseconds(0);
  engine.relay_acceptance_wait = std::chrono::seconds(1);
  engine.interface_filter = ice_interface_filter;
  engine.ip_filter = ice_ip_filter;
  return engine;
}

bool ice_ip_filter(const boost::asio::ip::address& address) {
  if (!address.is_v4()) return false;
  const auto octets = address.to_v4().to_bytes();
  if (octets[0] == 127) return false;
  if (octets == boost::asio::ip::address_v4::bytes_type{0, 0, 0, 0}) return false;
  if (octets[0] == 169 && octets[1] == 254) return false;
  return true;
}

bool ice_interface_filter(std::string_view name) {
  const std::string lowered = ascii_lower(name);
  for (std::string_view prefix : rejected_prefixes) {
    if (lowered.starts_with(prefix)) return false;
  }
  for (std::string_view part : rejected_parts) {
    if (lowered.find(part) != std::string::npos) return false;
  }
  return true;
}

}  // namespace kav::peer
