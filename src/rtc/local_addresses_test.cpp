#include "rtc/local_addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kav::rtc {
namespace {

using boost::asio::ip::make_address;
using ::testing::ElementsAre;

TEST(RtcLocalAddresses, OnlyAddressesPassingBothFiltersAndTheNetworkTypes) {
  const std::vector<LocalAddress> listed{
      {"lo", make_address("127.0.0.1")},     {"eth0", make_address("10.0.0.1")},
      {"eth0", make_address("fd00::1")},     {"docker0", make_address("172.17.0.1")},
      {"eth1", make_address("169.254.1.2")}, {"eth1", make_address("10.0.0.1")},
      {"kt0", make_address("10.77.0.1")},
  };
  SettingEngine engine;
  engine.network_types = {NetworkType::udp4};
  engine.interface_filter = [](std::string_view name) { return name != "docker0"; };
  engine.ip_filter = [](const boost::asio::ip::address& a) {
    return !a.is_loopback() && a != make_address("169.254.1.2");
  };
  EXPECT_THAT(allowed_local_addresses(listed, engine),
              ElementsAre(make_address("10.0.0.1"), make_address("10.77.0.1")));

  engine.network_types = {NetworkType::udp4, NetworkType::udp6};
  EXPECT_THAT(
      allowed_local_addresses(listed, engine),
      ElementsAre(make_address("10.0.0.1"), make_address("fd00::1"), make_address("10.77.0.1")));
}

TEST(RtcLocalAddresses, ListingFindsTheLoopbackAddress) {
  const auto listed = list_local_addresses();
  bool loopback = false;
  for (const auto& entry : listed) loopback |= entry.address == make_address("127.0.0.1");
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace kav::rtc
