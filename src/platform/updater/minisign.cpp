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
  static const bool ready = sodium_init() >= 0;
  return ready;
}

const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
    return fail("invalid public key: not a minisign public-key file");
  }
  auto decoded = base64::decode(lines[1]);
  if (!decoded || decoded->size() != 42) return fail("invalid public key: bad key line");
  if ((*decoded)[0] != 'E' || (*decoded)[1] != 'd') {
    return fail("invalid public key: unsupported algorithm");
  }
  PublicKey key;
  std::copy_n(decoded->begin() + 2, 8, key.key_id.begin());
  std::copy_n(decoded->begin() + 10, 32, key.key.begin());
  return key;
}

Result<PublicKey> parse_encoded_public_key(std::string_view base64_text) {
  auto decoded = base64::decode(base64_text);
  if (!decoded) return fail("invalid public key: not base64");
  return parse_public_key(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
}

Result<Verified> verify(const PublicKey& key, std::string_view signature_file,
                        std::string_view data) {
  if (!sodium_ready()) return fail("the signature library cannot start");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
      !lines[2].starts_with(trusted_prefix)) {
    return fail("invalid signature: not a minisign signature file");
  }
  auto signature = base64::decode(lines[1]);
  if (!signature || signature->size() != 74) return fail("invalid signature: bad signature line");
  auto global = base64::decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) {
    return fail("invalid signature: bad global signature line");
  }
  const bool prehashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool plain = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!prehashed && !plain) return fail("invalid signature: unsupported algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), signature->begin() + 2)) {
    return fail("the signature was made with another key");
  }
  const unsigned char* sig = signature->data() + 10;

  int checked;
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes(data), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(sig, hash.data(), hash.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(sig, bytes(data), data.size(), key.key.data());
  }
  if (checked != 0) return fail("the signature does not match the package");

  std::string_view comment = lines[2].substr(trusted_prefix.size());
  std::vector<unsigned char> bound(sig, sig + crypto_sign_BYTES);
  bound.insert(bound.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), bound.data(), bound.size(), key.key.data()) !=
      0) {
    return fail("the trusted comment's signature does not match");
  }
  return Verified{std::string(comment)};
}

}  // namespace kav::platform::minisign
