#pragma once

// Verification of minisign signatures (Ed25519), the signature format of update packages.
// A signature names the key it was made with, signs either the file itself ("Ed") or its
// BLAKE2b-512 hash ("ED"), and carries a trusted comment that a second, global signature
// binds to it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kav::platform::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The text of a minisign public-key file: an "untrusted comment:" line, then the key line.
Result<PublicKey> parse_public_key(std::string_view file_text);

// The updater's form of the key: the base64 text of a public-key file.
Result<PublicKey> parse_encoded_public_key(std::string_view base64_text);

struct Verified {
  // The signed trusted comment, without its "trusted comment: " prefix.
  std::string trusted_comment;
};

// Checks `signature_file` (the text of a .minisig file) over `data` with `key`. Fails
// unless the key id matches, the signature verifies over the data (or over its hash for a
// prehashed signature) and the global signature verifies over the signature and the
// trusted comment.
Result<Verified> verify(const PublicKey& key, std::string_view signature_file,
                        std::string_view data);

}  // namespace kav::platform::minisign
