/*
 * Both directions return an owned copy of the input, so callers get the same interface and result
 * type as on a platform with a sealing service.
 */
#include "platform/system/secret_sealing.h"

namespace kav::platform {

namespace {

class OwnerOnlyFile final : public SecretSealing {
 public:
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> secret) override {
    return std::vector<std::uint8_t>(secret.begin(), secret.end());
  }
  Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> sealed) override {
    return std::vector<std::uint8_t>(sealed.begin(), sealed.end());
  }
};

}  // namespace

std::shared_ptr<SecretSealing> system_secret_sealing() {
  return std::make_shared<OwnerOnlyFile>();
}

}  // namespace kav::platform
