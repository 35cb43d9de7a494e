#pragma once

// Verification of minisign signatures (Ed25519), the signature format of update packages.
// A signature names the key it was made with, signs either the file itself ("Ed") or its
// BLAKE2b-512 hash ("ED"), and carries a trusted comment that a second, global signature
// binds to it.

#include <array>
#include <cstdint>
#include <memory>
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

// Checks a signature over data that comes in pieces. A prehashed signature ("ED") covers
// the data's BLAKE2b-512 hash, so the pieces are hashed and let go; the legacy form ("Ed")
// covers the data itself, and Ed25519 needs all of it at once, so its pieces are kept
// until finish(): the caller bounds what it feeds one (see prehashed()).
class Verifier {
 public:
  // Reads the signature file (the text of a .minisig file). Fails when it is not one or
  // names another key.
  static Result<Verifier> open(const PublicKey& key, std::string_view signature_file);

  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  bool prehashed() const;
  void update(std::string_view piece);
  // Fails unless the signature verifies over what was fed (or its hash) and the global
  // signature verifies over the signature and the trusted comment.
  Result<Verified> finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Checks `signature_file` over `data` with `key`: a Verifier fed the whole data at once.
Result<Verified> verify(const PublicKey& key, std::string_view signature_file,
                        std::string_view data);

}  // namespace kav::platform::minisign
