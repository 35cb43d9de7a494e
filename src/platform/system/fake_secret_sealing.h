#pragma once

// Test double: sealing in memory for one made-up user, with scripted failures. A secret
// sealed for another user (or not sealed at all) does not unseal.

#include <optional>
#include <string>

#include "platform/system/secret_sealing.h"

namespace kav::platform {

class FakeSecretSealing final : public SecretSealing {
 public:
  explicit FakeSecretSealing(std::string user = "ann") : user_(std::move(user)) {}

  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> secret) override {
    if (seal_error) return fail(*seal_error);
    const std::string p = prefix();
    std::vector<std::uint8_t> out(p.begin(), p.end());
    out.insert(out.end(), secret.begin(), secret.end());
    return out;
  }
  Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> sealed) override {
    const std::string p = prefix();
    if (sealed.size() < p.size() || !std::equal(p.begin(), p.end(), sealed.begin())) {
      return fail("DPAPI: The data is invalid. (os error 13)");
    }
    return std::vector<std::uint8_t>(sealed.begin() + static_cast<std::ptrdiff_t>(p.size()),
                                     sealed.end());
  }

  // Makes the next seals fail with this text.
  std::optional<std::string> seal_error;

 private:
  std::string prefix() const { return "sealed-for:" + user_ + ":"; }
  std::string user_;
};

}  // namespace kav::platform
