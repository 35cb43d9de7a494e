#pragma once

// Network namespaces for tests of real connections. The product's ICE policy refuses
// loopback and veth* interfaces, so peers talk over a veth pair whose ends are renamed
// kt0 and kt1 and carry addresses that exist only inside the namespaces. Everything is
// removed again when the object goes, also after a failed test; namespaces left by a
// test process that died are removed by the next one.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace kav::rtc::testing {

bool running_as_root();

class NetnsPair {
 public:
  // kt0 (address_a) in namespace a, kt1 (address_b) in namespace b, whose default route
  // points at a (which forwards nothing); with `shared` both ends are in namespace a.
  static Result<std::unique_ptr<NetnsPair>> create(bool shared);
  NetnsPair() = default;
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // One more address on kt1, for a third party (a relay server) in namespace b.
  Status add_address_b(const std::string& address);
  // From now on UDP between the namespaces passes only to and from `port` (a relay
  // server's), so that no direct path is left between the two sides; TCP still passes.
  Status cut_udp_but_port(std::uint16_t port);

  // Moves the calling thread into namespace a; threads it starts later are there too.
  Status enter_a();
  // Back to the namespace the thread came from.
  void leave();

  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }
  const std::string address_a = "10.77.0.1";
  const std::string address_b = "10.77.0.2";

 private:
  std::string a_;
  std::string b_;
  bool shared_ = false;
  int original_ = -1;
};

// Runs a shell command line, its output discarded; answers its exit status.
int run_quiet(const std::string& command);

}  // namespace kav::rtc::testing
