#include "backend/signing/app_sign.h"

#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstddef>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unicode/ustring.h>

#include "core/net/web_url.h"
#include "core/panic.h"
#include "core/text/json.h"
#include "signing_key.h"

namespace kav::backend {
namespace {

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
  return out;
}

// Full Unicode upper-casing with the root locale ("ß" becomes "SS").
std::string upper_full(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), static_cast<int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  u_strFromUTF8WithSub(wide.data(), wide_length, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::u16string upper(wide.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  const int32_t upper_length = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()),
                                            wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  upper.resize(static_cast<std::size_t>(upper_length));
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_length, upper.data(), upper_length, &status);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, nullptr, upper.data(), upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::string fresh_nonce() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The second source: the kernel's generator directly.
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      panic("OS randomness");
    }
  }
  return hex(bytes.data(), bytes.size());
}

}  // namespace

std::string timestamp_text(std::int64_t millis) {
  return millis <= 0 ? std::string("0") : std::to_string(millis);
}

std::string canonical_text(std::string_view method, std::string_view path, std::string_view ts,
                           std::string_view nonce, std::string_view body_digest) {
  return fmt::format("{}\n{}\n{}\n{}\n{}", upper_full(method), path, ts, nonce, body_digest);
}

RequestSignature sign_with_key(std::string_view key, std::string_view method, std::string_view path,
                               std::string_view body_digest, std::string ts, std::string nonce) {
  const std::string text = canonical_text(method, path, ts, nonce, body_digest);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_length);
  return RequestSignature{.ts = std::move(ts),
                          .nonce = std::move(nonce),
                          .sig = hex(mac, mac_length),
                          .app = std::string(app_id)};
}

RequestSignature sign_app_request(std::string_view method, std::string_view path,
                                  std::string_view body_digest) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return sign_with_key(detail::app_signing_key, method, path, body_digest, timestamp_text(millis),
                       fresh_nonce());
}

std::string signing_path(std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return std::string(url);
  return parsed->path_and_query();
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hex(digest, sizeof digest);
}

std::vector<std::pair<std::string, std::string>> signature_headers(const RequestSignature& s) {
  return {{"x-kav-app", s.app}, {"x-kav-ts", s.ts}, {"x-kav-nonce", s.nonce}, {"x-kav-sig", s.sig}};
}

std::string signature_json(const RequestSignature& s) {
  json::Writer out;
  out.begin_object();
  out.key("app").string(s.app);
  out.key("ts").string(s.ts);
  out.key("nonce").string(s.nonce);
  out.key("sig").string(s.sig);
  out.end_object();
  return out.take();
}

nlohmann::json signature_tree(const RequestSignature& s) {
  return nlohmann::json{{"app", s.app}, {"ts", s.ts}, {"nonce", s.nonce}, {"sig", s.sig}};
}

}  // namespace kav::backend
