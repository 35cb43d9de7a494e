#include "rtc/local_addresses.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace kav::rtc {

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

bool type_allowed(const SettingEngine& engine, const boost::asio::ip::address& address) {
  const auto has = [&](NetworkType type) {
    return std::find(engine.network_types.begin(), engine.network_types.end(), type) !=
           engine.network_types.end();
  };
  return address.is_v4() ? has(NetworkType::udp4) || has(NetworkType::tcp4)
                         : has(NetworkType::udp6) || has(NetworkType::tcp6);
}

}  // namespace

std::vector<LocalAddress> list_local_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  std::vector<LocalAddress> out;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, entry->ifa_addr, sizeof in);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
      out.push_back({entry->ifa_name, boost::asio::ip::address_v4(bytes)});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, entry->ifa_addr, sizeof in6);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      out.push_back({entry->ifa_name, boost::asio::ip::address_v6(bytes, in6.sin6_scope_id)});
    }
  }
  return out;
}

std::vector<boost::asio::ip::address> allowed_local_addresses(
    const std::vector<LocalAddress>& addresses, const SettingEngine& engine) {
  std::vector<boost::asio::ip::address> out;
  for (const auto& entry : addresses) {
    if (engine.interface_filter && !engine.interface_filter(entry.interface_name)) continue;
    if (engine.ip_filter && !engine.ip_filter(entry.address)) continue;
    if (!type_allowed(engine, entry.address)) continue;
    if (std::find(out.begin(), out.end(), entry.address) != out.end()) continue;
    out.push_back(entry.address);
  }
  return out;
}

}  // namespace kav::rtc
