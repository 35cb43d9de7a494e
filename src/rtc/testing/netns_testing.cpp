#include "rtc/testing/netns_testing.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kav::rtc::testing {

namespace {

constexpr std::string_view prefix = "kavrtc-";

void remove_stale_namespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string pid =
        name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
    if (std::filesystem::exists("/proc/" + pid)) continue;
    run_quiet("ip netns delete " + name);
  }
}

}  // namespace

bool running_as_root() {
  return geteuid() == 0;
}

int run_quiet(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

Result<std::unique_ptr<NetnsPair>> NetnsPair::create(bool shared) {
  if (!running_as_root()) return fail("network namespaces need root");
  remove_stale_namespaces();
  auto pair = std::make_unique<NetnsPair>();
  static int counter = 0;
  const std::string base = fmt::format("{}{}-{}", prefix, getpid(), counter++);
  pair->a_ = base + "-a";
  pair->b_ = shared ? pair->a_ : base + "-b";
  pair->shared_ = shared;
  const auto& a = pair->a_;
  const auto& b = pair->b_;
  std::vector<std::string> commands = {
      "ip netns add " + a,
      "ip -n " + a + " link set lo up",
      "ip -n " + a + " link add kt0 type veth peer name kt1",
  };
  if (!shared) {
    commands.push_back("ip netns add " + b);
    commands.push_back("ip -n " + b + " link set lo up");
    commands.push_back("ip -n " + a + " link set kt1 netns " + b);
  }
  commands.push_back("ip -n " + a + " addr add " + pair->address_a + "/24 dev kt0");
  commands.push_back("ip -n " + b + " addr add " + pair->address_b + "/24 dev kt1");
  commands.push_back("ip -n " + a + " link set kt0 up");
  commands.push_back("ip -n " + b + " link set kt1 up");
  if (!shared) {
    // Browsers gather only on the interface of the default route. Namespace a forwards
    // nothing, so a packet for any other address ends there.
    commands.push_back("ip netns exec " + a + " sysctl -qw net.ipv4.ip_forward=0");
    commands.push_back("ip -n " + b + " route add default via " + pair->address_a + " dev kt1");
  }
  for (const auto& command : commands) {
    if (run_quiet(command) != 0) return fail("network set-up failed: " + command);
  }
  return pair;
}

NetnsPair::~NetnsPair() {
  leave();
  // The veth pair goes with its namespaces.
  run_quiet("ip netns delete " + a_);
  if (!shared_) run_quiet("ip netns delete " + b_);
}

Status NetnsPair::add_address_b(const std::string& address) {
  if (run_quiet("ip -n " + b_ + " addr add " + address + "/24 dev kt1") != 0) {
    return fail("adding " + address + " failed");
  }
  return {};
}

Status NetnsPair::cut_udp_but_port(std::uint16_t port) {
  // A datagram that must not pass is routed to a neighbour that does not exist, so it is
  // lost on the way as on a real network: a send that fails at once would end the
  // browser's socket. Routing rules, which come after the one for local delivery: in a,
  // what is sent to the port is routed as usual and every other datagram lost; in b, a
  // datagram for a passes only when it comes from the port.
  const std::string nowhere = "10.77.0.254";
  std::vector<std::string> commands;
  for (const auto& [ns, dev] : {std::pair{a_, "kt0"}, std::pair{b_, "kt1"}}) {
    commands.push_back(fmt::format(
        "ip -n {} neigh add {} lladdr 02:00:00:00:00:fe dev {} nud permanent", ns, nowhere, dev));
    commands.push_back(
        fmt::format("ip -n {} route add default via {} dev {} table 100", ns, nowhere, dev));
  }
  commands.push_back(
      fmt::format("ip -n {} rule add pref 100 ipproto udp dport {} lookup main", a_, port));
  commands.push_back(fmt::format("ip -n {} rule add pref 101 ipproto udp lookup 100", a_));
  commands.push_back(
      fmt::format("ip -n {} rule add pref 100 ipproto udp sport {} lookup main", b_, port));
  commands.push_back(
      fmt::format("ip -n {} rule add pref 101 ipproto udp to {} lookup 100", b_, address_a));
  for (const auto& command : commands) {
    if (run_quiet(command) != 0) return fail("cutting the direct path failed: " + command);
  }
  return {};
}

Status NetnsPair::enter_a() {
  if (original_ < 0) original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int fd = open(("/run/netns/" + a_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os().wrap("opening the namespace"));
  const int result = setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (result != 0) return fail(Error::last_os().wrap("entering the namespace"));
  return {};
}

void NetnsPair::leave() {
  if (original_ < 0) return;
  setns(original_, CLONE_NEWNET);
  ::close(original_);
  original_ = -1;
}

}  // namespace kav::rtc::testing
