/*
 * Checks a minisign signature over a package with libsodium. `Verifier::open` parses the signature
 * file and matches its key id, `update` takes the data in order and in pieces of any size, and
 * `finish` checks two signatures: one over the data, one that binds the trusted comment to the
 * first. Nothing is established about the data until `finish` returns a value. It also uses up the
 * collected data or hash, so a Verifier serves for one check.
 */
#include "platform/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/text/base64.h"

namespace kav::platform::minisign {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// The file's lines: split at line feeds, a carriage return before one dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The lines are views into `text`, which must outlive them. A final line feed adds no empty
  // line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool sodium_ready() {
  // sodium_init answers 1 when the library is already set up, so only a negative value is a
  // failure. The first outcome is kept for the process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  // Only the first two lines matter; any after them are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
    return fail("invalid public key: not a minisign public-key file");
  }
  auto decoded = base64::decode(lines[1]);
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key.
  if (!decoded || decoded->size() != 42) return fail("invalid public key: bad key line");
  if ((*decoded)[0] != 'E' || (*decoded)[1] != 'd') {
    return fail("invalid public key: unsupported algorithm");
  }
  PublicKey key;
  std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
  std::copy_n(decoded->begin() + 10, 32, key.key.begin());
  return key;
}

// Takes the whole key file wrapped in a second layer of base64; the key line inside is decoded
// again by `parse_public_key`.
Result<PublicKey> parse_encoded_public_key(std::string_view base64_text) {
  auto decoded = base64::decode(base64_text);
  if (!decoded) return fail("invalid public key: not base64");
  return parse_public_key(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

struct Verifier::State {
  PublicKey key;
  bool prehashed = false;
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::array<unsigned char, crypto_sign_BYTES> global{};
  std::string trusted_comment;
  // Set up and used only when `prehashed` is true.
  crypto_generichash_state hash{};
  std::string data;  // the legacy form only
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
Verifier::~Verifier() = default;

Result<Verifier> Verifier::open(const PublicKey& key, std::string_view signature_file) {
  if (!sodium_ready()) return fail("the signature library cannot start");
  auto lines = lines_of(signature_file);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return fail("invalid signature: not a minisign signature file");
  }
  auto signature = base64::decode(lines[1]);
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  if (!signature || signature->size() != 74) return fail("invalid signature: bad signature line");
  auto global = base64::decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("invalid signature: bad global signature line");
  }
  // The case of the second letter picks the form: "ED" signs a hash of the data, "Ed" the data
  // itself.
  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool plain = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !plain) return fail("invalid signature: unsupported algorithm");
  // The id is only a label that allows a clear message early; the proof is the check in `finish`.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
    return fail("the signature was made with another key");
  }
  auto state = std::make_unique<State>();
  state->key = key;
  state->prehashed = prehashed;
  std::copy_n(signature->begin() + 10, crypto_sign_BYTES, state->signature.begin());
  std::copy_n(global->begin(), crypto_sign_BYTES, state->global.begin());
  state->trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  // The output length given here must be the one that `finish` asks for.
  if (prehashed) crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  return Verifier(std::move(state));
}

bool Verifier::prehashed() const {
  return state_->prehashed;
}

void Verifier::update(std::string_view piece) {
  if (state_->prehashed) {
    crypto_generichash_update(&state_->hash, bytes(piece), piece.size());
  } else {
    // The signature check takes the whole message at once, so this form holds the entire package
    // in memory; the hashed form needs only its fixed state.
    state_->data.append(piece);
  }
}

Result<Verified> Verifier::finish() {
  State& s = *state_;
  int checked;
  if (s.prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash_final(&s.hash, hash.data(), hash.size());
    checked =
        crypto_sign_verify_detached(s.signature.data(), hash.data(), hash.size(), s.key.key.data());
  } else {
    checked = crypto_sign_verify_detached(s.signature.data(), bytes(s.data), s.data.size(),
                                          s.key.key.data());
    // Swapping with an empty string gives the memory back, which `clear` need not do.
    std::string().swap(s.data);
  }
  if (checked != 0) return fail("the signature does not match the package");

  // The second signature covers the 64 signature bytes followed by the comment without its prefix:
  // a comment of 20 bytes makes 84. A trusted comment from another signature therefore does not
  // pass.
  std::vector<unsigned char> bound(s.signature.begin(), s.signature.end());
  bound.insert(bound.end(), s.trusted_comment.begin(), s.trusted_comment.end());
  if (crypto_sign_verify_detached(s.global.data(), bound.data(), bound.size(), s.key.key.data()) !=
      0) {
    return fail("the trusted comment's signature does not match");
  }
  // The comment is handed out only after both checks have passed.
  return Verified{s.trusted_comment};
}

Result<Verified> verify(const PublicKey& key, std::string_view signature_file,
                        std::string_view data) {
  auto verifier = Verifier::open(key, signature_file);
  if (!verifier) return fail(verifier.error());
  verifier->update(data);
  return verifier->finish();
}

}  // namespace kav::platform::minisign
