// DPAPI for the current user: no description, no extra entropy, no prompt, never any UI.

#include <windows.h>

#include <wincrypt.h>

#include "core/process/windows_error.h"
#include "platform/system/secret_sealing.h"

namespace kav::platform {

namespace {

// Owns the output buffer that DPAPI allocates and that its caller must release with LocalFree. The
// null check covers a call that produced none.
struct LocalBuffer {
  DATA_BLOB blob{};
  ~LocalBuffer() {
    if (blob.pbData != nullptr) LocalFree(blob.pbData);
  }
};

// Both directions share this body because the two DPAPI calls take the same shape of arguments;
// `seal` picks the call.
Result<std::vector<std::uint8_t>> transform(std::span<const std::uint8_t> input, bool seal) {
  DATA_BLOB in{};
  in.cbData = static_cast<DWORD>(input.size());
  // DATA_BLOB has no const form; DPAPI only reads the input through this pointer.
  in.pbData = const_cast<BYTE*>(input.data());
  LocalBuffer out;
  BOOL ok = seal ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                    CRYPTPROTECT_UI_FORBIDDEN, &out.blob)
                 : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                      CRYPTPROTECT_UI_FORBIDDEN, &out.blob);
  // The error is read before `out` is destroyed, since LocalFree could overwrite it.
  if (!ok) return fail("DPAPI: " + last_windows_error().text());
  // The bytes are copied out before `out` frees them.
  return std::vector<std::uint8_t>(out.blob.pbData, out.blob.pbData + out.blob.cbData);
}

class Dpapi final : public SecretSealing {
 public:
  Result<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> secret) override {
    return transform(secret, true);
  }
  Result<std::vector<std::uint8_t>> unseal(std::span<const std::uint8_t> sealed) override {
    return transform(sealed, false);
  }
};

}  // namespace

std::shared_ptr<SecretSealing> system_secret_sealing() {
  return std::make_shared<Dpapi>();
}

}  // namespace kav::platform
