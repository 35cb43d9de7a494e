#pragma once

// The application signature that every request to the backend and the device's socket
// authentication carry: an HMAC-SHA256 with the key shared with the backend over the
// upper-cased method, the signed path, a millisecond time stamp, a random nonce and the
// body's digest, one per line. Stateless: any thread may sign at any time.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kav::backend {

struct RequestSignature {
  std::string ts;     // whole milliseconds since the epoch, "0" before it
  std::string nonce;  // 16 random bytes, 32 lower-case hex characters
  std::string sig;    // 64 lower-case hex characters
  std::string app;    // always "voda"
};

inline constexpr std::string_view app_id = "voda";

// Signs now, with a fresh nonce and the built-in key. Both random sources failing is a
// panic ("OS randomness").
RequestSignature sign_app_request(std::string_view method, std::string_view path,
                                  std::string_view body_digest);

// The same with every input given (the key is the 64-character text, used as its ASCII
// bytes).
RequestSignature sign_with_key(std::string_view key, std::string_view method, std::string_view path,
                               std::string_view body_digest, std::string ts, std::string nonce);

// The five lines that are signed: method upper-cased by the full Unicode rules, path, ts,
// nonce, digest, joined by line feeds.
std::string canonical_text(std::string_view method, std::string_view path, std::string_view ts,
                           std::string_view nonce, std::string_view body_digest);

// The path and query of an absolute URL as the request carries them (the fragment left
// out); a text that is no absolute URL is returned unchanged.
std::string signing_path(std::string_view url);

std::string sha256_hex(std::string_view bytes);

// x-kav-app, x-kav-ts, x-kav-nonce, x-kav-sig, in this order.
std::vector<std::pair<std::string, std::string>> signature_headers(const RequestSignature& s);

// The UI's form: {"app":…,"ts":…,"nonce":…,"sig":…}, compact, in this order.
std::string signature_json(const RequestSignature& s);

// The value-tree form that payloads carry (keys come out sorted: app, nonce, sig, ts).
nlohmann::json signature_tree(const RequestSignature& s);

// The time-stamp text for a count of milliseconds since the epoch (negative gives "0").
std::string timestamp_text(std::int64_t millis_since_epoch);

}  // namespace kav::backend
