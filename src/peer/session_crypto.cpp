#include "peer/session_crypto.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <openssl/rand.h>

#include "core/log.h"
#include "core/panic.h"
#include "core/text/base64.h"
#include "core/text/unicode.h"

namespace kav::peer {

namespace {

spdlog::logger& peer_log() {
  static const std::shared_ptr<spdlog::logger> logger =
      kav::log::get("kav_voda_agent::webrtc_peer");
  return *logger;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::string_view to_string(SessionOpenError kind) {
  switch (kind) {
    case SessionOpenError::NotEncrypted:
      return "NotEncrypted";
    case SessionOpenError::Malformed:
      return "Malformed";
    case SessionOpenError::BadTag:
      return "BadTag";
    case SessionOpenError::Replayed:
      return "Replayed";
  }
  return "Unknown";
}

std::uint64_t LabelCounters::next(std::string_view label) {
  std::lock_guard guard(mutex_);
  auto it = last_.find(label);
  if (it == last_.end()) it = last_.emplace(std::string(label), 0).first;
  return ++it->second;
}

bool LabelCounters::accept(std::string_view label, std::uint64_t sequence) {
  std::lock_guard guard(mutex_);
  auto it = last_.find(label);
  if (it == last_.end()) it = last_.emplace(std::string(label), 0).first;
  if (sequence <= it->second) return false;
  it->second = sequence;
  return true;
}

std::shared_ptr<SessionCrypto> make_session_crypto(std::string_view session_id,
                                                   std::string_view session_token) {
  const auto salt = bytes_of(session_id);
  const auto ikm = bytes_of(session_token);
  const DirectionKeys viewer_to_host = derive_direction_keys(salt, ikm, viewer_to_host_label);
  const DirectionKeys host_to_viewer = derive_direction_keys(salt, ikm, host_to_viewer_label);
  return std::make_shared<SessionCrypto>(host_to_viewer, viewer_to_host);
}

std::string seal_with(const SessionCrypto& crypto, std::string_view label, std::uint64_t sequence,
                      const Iv& iv, std::string_view plaintext) {
  // One allocation for the whole text: the sealed bytes are built at its end and
  // encoded to the front in pieces of whole 3-byte groups, so the base64 of the pieces
  // joins up to the base64 of the whole. The encoded front never reaches bytes not yet
  // encoded, since 4 symbols stand for 3 bytes and the sealed bytes take the last
  // three quarters. A large message would otherwise take three buffers of its size
  // (sealed bytes, base64, prefixed text) whose release makes the C library hand
  // memory back to the system and fault it in again on the next message.
  const std::size_t sealed_size = plaintext.size() + sealed_overhead;
  const std::size_t encoded_size = (sealed_size + 2) / 3 * 4;
  std::string text(sealed_prefix.size() + encoded_size, '\0');
  std::memcpy(text.data(), sealed_prefix.data(), sealed_prefix.size());
  auto* sealed = reinterpret_cast<std::uint8_t*>(text.data() + text.size() - sealed_size);

  store_be64(sealed, sequence);
  std::memcpy(sealed + 8, iv.data(), iv.size());
  const std::span<std::uint8_t> ciphertext(sealed + 24, plaintext.size());
  if (!plaintext.empty()) std::memcpy(ciphertext.data(), plaintext.data(), plaintext.size());
  apply_session_keystream(crypto.send_aes_key, iv, ciphertext);
  const Tag tag = session_message_tag(crypto.send_mac_key, label, sequence, iv, ciphertext);
  std::memcpy(sealed + 24 + plaintext.size(), tag.data(), tag.size());

  constexpr std::size_t piece = 3 * 4096;
  char* out = text.data() + sealed_prefix.size();
  for (std::size_t done = 0; done < sealed_size; done += piece) {
    const std::string part =
        kav::base64::encode(std::span(sealed + done, std::min(piece, sealed_size - done)));
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  return text;
}

std::expected<std::string, SessionOpenError> open_with(SessionCrypto& crypto,
                                                       std::string_view label,
                                                       std::string_view text) {
  if (!text.starts_with(sealed_prefix)) return std::unexpected(SessionOpenError::NotEncrypted);
  const std::string_view encoded = text.substr(sealed_prefix.size());
  if (encoded.size() % 4 != 0) return std::unexpected(SessionOpenError::Malformed);

  std::size_t decoded_size = encoded.size() / 4 * 3;
  if (encoded.ends_with("==")) {
    decoded_size -= 2;
  } else if (encoded.ends_with('=')) {
    decoded_size -= 1;
  }
  if (decoded_size < sealed_overhead) return std::unexpected(SessionOpenError::Malformed);

  // The first 32 symbols are the sequence number and IV; the rest decodes straight to
  // where the plaintext will be, and the tag behind it is cut off at the end.
  constexpr std::size_t head_symbols = 32;
  auto decode_to = [](std::string_view symbols, std::uint8_t* out, std::size_t room) {
    const auto decoded = kav::base64::decode_into(symbols, {out, room});
    return decoded && *decoded == room;
  };
  std::uint8_t head[24];
  if (encoded[head_symbols - 1] == '=' ||
      !decode_to(encoded.substr(0, head_symbols), head, sizeof head)) {
    return std::unexpected(SessionOpenError::Malformed);
  }
  bool body_ok = false;
  std::string plaintext;
  plaintext.resize_and_overwrite(decoded_size - sizeof head, [&](char* out, std::size_t room) {
    body_ok = decode_to(encoded.substr(head_symbols), reinterpret_cast<std::uint8_t*>(out), room);
    return room;
  });
  if (!body_ok) return std::unexpected(SessionOpenError::Malformed);

  auto* bytes = reinterpret_cast<std::uint8_t*>(plaintext.data());
  const std::uint64_t sequence = load_be64(head);
  Iv iv{};
  std::memcpy(iv.data(), head + 8, iv.size());
  const std::size_t length = decoded_size - sealed_overhead;
  const std::span<std::uint8_t> ciphertext(bytes, length);
  const std::span<const std::uint8_t, 32> received_tag(bytes + length, 32);

  const Tag expected = session_message_tag(crypto.receive_mac_key, label, sequence, iv, ciphertext);
  if (!tags_equal(expected, received_tag)) return std::unexpected(SessionOpenError::BadTag);

  // The counter moves before decryption: a tagged message that then fails the
  // UTF-8 check keeps its number used.
  if (!crypto.receive_counters.accept(label, sequence)) {
    return std::unexpected(SessionOpenError::Replayed);
  }

  apply_session_keystream(crypto.receive_aes_key, iv, ciphertext);
  plaintext.resize(length);
  if (!kav::unicode::is_valid_utf8(plaintext)) return std::unexpected(SessionOpenError::Malformed);
  return plaintext;
}

bool os_random(std::span<std::uint8_t> out) {
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

void SessionCryptoSlot::install(std::shared_ptr<SessionCrypto> crypto) {
  std::shared_ptr<SessionCrypto> previous;
  {
    std::unique_lock guard(lock_);
    previous = std::exchange(crypto_, std::move(crypto));
  }
  // The previous record is released outside the lock.
}

std::string SessionCryptoSlot::seal(std::string_view label, std::string_view plaintext) {
  std::shared_lock guard(lock_);
  if (!crypto_) return std::string(plaintext);
  const std::uint64_t sequence = crypto_->send_counters.next(label);
  Iv iv{};
  if (!random_(iv)) kav::panic("the operating system's random source failed; no IV for sealing");
  return seal_with(*crypto_, label, sequence, iv, plaintext);
}

std::optional<std::string> SessionCryptoSlot::open(std::string_view label,
                                                   std::string_view received) {
  // Received bytes that are not UTF-8 are dropped without a word. The check runs
  // only where it can change the outcome: a text that opens is the prefix and base64,
  // ASCII throughout, and one that is not UTF-8 fails to open before the tag or the
  // counters are touched, so checking first or after opening gives the same result.
  std::shared_lock guard(lock_);
  if (!crypto_) {
    if (!kav::unicode::is_valid_utf8(received)) return std::nullopt;
    return std::string(received);
  }
  auto opened = open_with(*crypto_, label, received);
  if (opened) return std::move(*opened);
  guard.unlock();
  if (!kav::unicode::is_valid_utf8(received)) return std::nullopt;
  if (opened.error() == SessionOpenError::NotEncrypted) {
    peer_log().warn("Dropped an unencrypted {} message: the other PC must update Kav Connect",
                    label);
  } else {
    peer_log().warn("Dropped a {} message that failed authentication: {}", label,
                    to_string(opened.error()));
  }
  return std::nullopt;
}

SessionCryptoSlot& current_session_crypto() {
  static SessionCryptoSlot slot;
  return slot;
}

void install_session_keys(std::string_view session_id, std::string_view session_token) {
  current_session_crypto().install(make_session_crypto(session_id, session_token));
}

std::string seal_session_message(std::string_view label, std::string_view plaintext) {
  return current_session_crypto().seal(label, plaintext);
}

std::optional<std::string> open_session_message(std::string_view label, std::string_view received) {
  return current_session_crypto().open(label, received);
}

}  // namespace kav::peer
