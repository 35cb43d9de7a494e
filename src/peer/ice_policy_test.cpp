#include "peer/ice_policy.h"

#include <gtest/gtest.h>

namespace kav::peer {
namespace {

TEST(IcePolicy, IpFilterKeepsRoutableIpv4Only) {
  struct Case {
    const char* address;
    bool accepted;
  };
  const Case cases[] = {
      {"10.1.2.3", true},     {"192.168.0.10", true},
      {"172.16.5.4", true},   {"100.64.0.1", true},
      {"169.253.1.1", true},  {"170.254.1.1", true},
      {"127.0.0.1", false},   {"127.255.255.254", false},
      {"0.0.0.0", false},     {"169.254.10.20", false},
      {"::1", false},         {"fe80::1", false},
      {"2001:db8::1", false}, {"::ffff:10.1.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_ip_filter(boost::asio::ip::make_address(c.address)), c.accepted) << c.address;
  }
}

TEST(IcePolicy, InterfaceFilterRefusesContainerAndVirtualAdapters) {
  struct Case {
    const char* name;
    bool accepted;
  };
  const Case cases[] = {
      {"Ethernet", true},
      {"Wi-Fi", true},
      {"Bridge", true},
      {"kt0", true},
      {"", true},
      {"d", true},
      {"br", true},
      {"vEthernet (WSL)", false},
      {"Docker0", false},
      {"br-1a2b", false},
      {"VirtualBox Host-Only Network", false},
      {"VMware Network Adapter VMnet8", false},
      {"Hyper-V Virtual Ethernet Adapter", false},
      {"cni0", false},
      {"flannel.1", false},
      {"veth12ab", false},
      {"virbr0", false},
      {"LXCBR0", false},
      {"lxdbr0", false},
      {"vboxnet0", false},
      {"vmnet1", false},
      {"My wsl adapter", false},
      // Only ASCII letters are lowered: "Ä" stays as it is and "DOCKER" still matches.
      {"\xc3\x84"
       "DOCKER",
       true},
      {"DOCKER\xc3\x84", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ice_interface_filter(c.name), c.accepted) << c.name;
  }
}

TEST(IcePolicy, SettingEngineCarriesThePolicy) {
  const rtc::SettingEngine engine = build_setting_engine();
  EXPECT_EQ(engine.network_types, std::vector<rtc::NetworkType>{rtc::NetworkType::udp4});
  EXPECT_EQ(engine.prflx_acceptance_wait, std::chrono::milliseconds(0));
  EXPECT_EQ(engine.relay_acceptance_wait, std::chrono::milliseconds(1000));
  ASSERT_TRUE(engine.interface_filter && engine.ip_filter);
  EXPECT_FALSE(engine.interface_filter("docker0"));
  EXPECT_TRUE(engine.interface_filter("eth0"));
  EXPECT_FALSE(engine.ip_filter(boost::asio::ip::make_address("127.0.0.1")));
  EXPECT_TRUE(engine.ip_filter(boost::asio::ip::make_address("10.0.0.1")));
}

}  // namespace
}  // namespace kav::peer
