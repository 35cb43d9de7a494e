#include "peer/session_cipher.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "core/panic.h"

namespace kav::peer {

namespace {

// OpenSSL fails here only when the library itself is broken (no provider, no
// memory); no message can be sealed or checked then.
void require(bool ok, const char* what) {
  if (!ok) kav::panic(std::string("OpenSSL failed: ") + what);
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// Fetched once: an implicit fetch on every message costs a provider lookup.
const EVP_CIPHER* aes_256_ctr() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  require(cipher != nullptr, "AES-256-CTR");
  return cipher;
}

EVP_MAC* hmac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  require(mac != nullptr, "HMAC");
  return mac;
}

EVP_KDF* hkdf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  require(kdf != nullptr, "HKDF");
  return kdf;
}

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// OSSL_PARAM wants a non-const pointer even for inputs; an empty span may carry a
// null pointer, which OpenSSL reads as "not given".
void* param_bytes(std::span<const std::uint8_t> bytes) {
  static std::uint8_t empty = 0;
  return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

}  // namespace

DirectionKeys derive_direction_keys(std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> input_key_material,
                                    std::string_view direction_label) {
  std::string info = "kav-dc-v1 ";
  info += direction_label;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf()));
  require(ctx != nullptr, "HKDF context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(input_key_material),
                                        input_key_material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  DirectionKeys out{};
  require(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1, "HKDF derive");
  return out;
}

Key aes_key_of(const DirectionKeys& keys) {
  Key k{};
  std::copy_n(keys.begin(), 32, k.begin());
  return k;
}

Key mac_key_of(const DirectionKeys& keys) {
  Key k{};
  std::copy_n(keys.begin() + 32, 32, k.begin());
  return k;
}

Tag session_message_tag(const Key& mac_key, std::string_view label, std::uint64_t sequence,
                        const Iv& iv, std::span<const std::uint8_t> ciphertext) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac()));
  require(ctx != nullptr, "HMAC context");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  require(EVP_MAC_init(ctx.get(), mac_key.data(), mac_key.size(), params) == 1, "HMAC init");

  std::uint8_t head[1 + 8 + 16];
  head[0] = 0x00;
  store_be64(head + 1, sequence);
  std::memcpy(head + 9, iv.data(), iv.size());
  require(EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(label.data()),
                         label.size()) == 1,
          "HMAC update");
  require(EVP_MAC_update(ctx.get(), head, sizeof head) == 1, "HMAC update");
  require(EVP_MAC_update(ctx.get(), ciphertext.data(), ciphertext.size()) == 1, "HMAC update");

  Tag tag{};
  std::size_t length = 0;
  require(EVP_MAC_final(ctx.get(), tag.data(), &length, tag.size()) == 1 && length == tag.size(),
          "HMAC final");
  return tag;
}

void apply_session_keystream(const Key& aes_key, const Iv& iv, std::span<std::uint8_t> data) {
  if (data.empty()) return;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  require(ctx != nullptr, "cipher context");

  // OpenSSL's CTR mode carries out of the low 64 bits, which must wrap on their own.
  // Up to the wrap both agree, so the data is cut there and the second part starts
  // again from a counter of zero.
  const std::uint64_t counter = load_be64(iv.data() + 8);
  const std::uint64_t blocks_to_wrap = ~counter + 1;  // 0 stands for 2^64: no wrap ahead
  std::size_t first = data.size();
  if (blocks_to_wrap != 0 && blocks_to_wrap < (data.size() + 15) / 16) {
    first = static_cast<std::size_t>(blocks_to_wrap) * 16;
  }
  auto run = [&](const std::uint8_t* counter_block, std::span<std::uint8_t> part) {
    require(
        EVP_EncryptInit_ex2(ctx.get(), aes_256_ctr(), aes_key.data(), counter_block, nullptr) == 1,
        "AES init");
    constexpr std::size_t most = std::size_t{1} << 30;  // the length is an int; 16 divides it
    for (std::size_t done = 0; done < part.size(); done += most) {
      const int bytes = static_cast<int>(std::min(most, part.size() - done));
      int written = 0;
      require(EVP_EncryptUpdate(ctx.get(), part.data() + done, &written, part.data() + done,
                                bytes) == 1 &&
                  written == bytes,
              "AES encrypt");
    }
  };
  run(iv.data(), data.first(first));
  if (first < data.size()) {
    Iv wrapped = iv;
    store_be64(wrapped.data() + 8, 0);
    run(wrapped.data(), data.subspan(first));
  }
}

bool tags_equal(const Tag& a, std::span<const std::uint8_t, 32> b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kav::peer
