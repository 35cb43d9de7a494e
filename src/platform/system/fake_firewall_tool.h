#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/system/firewall_tool.h"

namespace kav::platform {

// Scripted: the own path, the netsh program (a test program that prints recorded netsh
// output) and the answer of the elevated launch are what the test set; every launch's
// parameters are recorded.
class FakeFirewallTool final : public FirewallTool {
 public:
  Result<std::string> own_path_answer =
      std::string("C:\\Program Files\\Kav Connect\\kav-connect.exe");
  Result<std::filesystem::path> netsh_answer = std::filesystem::path("/nonexistent/netsh");
  bool elevated_launch = true;
  bool firewall_check = true;
  std::intptr_t launch_answer = 42;

  bool has_firewall_check() const override { return firewall_check; }
  Result<std::string> own_path() const override { return own_path_answer; }
  Result<std::filesystem::path> netsh_program() const override { return netsh_answer; }
  bool has_elevated_launch() const override { return elevated_launch; }
  std::intptr_t run_interpreter_elevated(std::string_view parameters) const override {
    std::lock_guard lock(mutex_);
    launches_.emplace_back(parameters);
    return launch_answer;
  }

  std::vector<std::string> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::string> launches_;
};

}  // namespace kav::platform
