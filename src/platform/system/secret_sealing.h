#pragma once

// Sealing of small secrets that are kept on disk (the WhatsApp storage key). Windows seals
// with DPAPI for the current user. Linux has no such service for a desktop user: the
// backend leaves the bytes as they are, and the file's owner-only permissions (0600 in a
// 0700 folder) are the only protection there.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace kav::platform {

class SecretSealing {
 public:
  virtual ~SecretSealing() = default;
  // Errors read "DPAPI: {system error}".
  virtual Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> secret) = 0;
  virtual Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> sealed) = 0;
};

std::shared_ptr<SecretSealing> system_secret_sealing();

}  // namespace kav::platform
