#pragma once

// Sealed messages of a hosted session's data channels, and the process-wide key
// slot they are sealed and opened with.
//
// Wire form: "R1." + base64(seq (8 bytes big-endian) | IV (16) | ciphertext | tag (32)).

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "peer/session_cipher.h"
#include "peer/writer_preferring_mutex.h"

namespace kav::peer {

inline constexpr std::string_view sealed_prefix = "R1.";
// Sequence number, IV and tag around the ciphertext.
inline constexpr std::size_t sealed_overhead = 8 + 16 + 32;

enum class SessionOpenError { NotEncrypted, Malformed, BadTag, Replayed };

std::string_view to_string(SessionOpenError kind);

// Per-label sequence numbers, guarded by their own mutex.
class LabelCounters {
 public:
  // The label's entry plus 1 (a missing entry counts as 0), stored back.
  std::uint64_t next(std::string_view label);
  // Stores `sequence` when it is above the label's entry (missing: 0) and answers
  // whether it did.
  bool accept(std::string_view label, std::uint64_t sequence);

 private:
  std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> last_;
};

// The keys and counters of one hosted session. The keys never change.
struct SessionCrypto {
  SessionCrypto(const DirectionKeys& send, const DirectionKeys& receive)
      : send_aes_key(aes_key_of(send)),
        send_mac_key(mac_key_of(send)),
        receive_aes_key(aes_key_of(receive)),
        receive_mac_key(mac_key_of(receive)) {}

  const Key send_aes_key;
  const Key send_mac_key;
  const Key receive_aes_key;
  const Key receive_mac_key;
  LabelCounters send_counters;
  LabelCounters receive_counters;
};

// Salt = the session id's UTF-8 bytes, input key material = the session token's.
// Derives viewer-to-host first, then host-to-viewer; the agent sends with
// host-to-viewer and receives with viewer-to-host.
std::shared_ptr<SessionCrypto> make_session_crypto(std::string_view session_id,
                                                   std::string_view session_token);

// The sealed text of one message under the record's send keys; takes no counter.
std::string seal_with(const SessionCrypto& crypto, std::string_view label, std::uint64_t sequence,
                      const Iv& iv, std::string_view plaintext);

// Checks and opens a text under the record's receive keys, in the fixed order:
// prefix, strict base64, length, tag (constant time), counter (moved before
// decryption), UTF-8 of the plaintext.
std::expected<std::string, SessionOpenError> open_with(SessionCrypto& crypto,
                                                       std::string_view label,
                                                       std::string_view text);

// Fills the bytes from the operating system's random source; false when it failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
bool os_random(std::span<std::uint8_t> out);

// A read/write-locked optional record. Empty until the first install, never
// emptied; while empty, seal and open pass texts through unchanged.
class SessionCryptoSlot {
 public:
  explicit SessionCryptoSlot(RandomSource random = os_random) : random_(std::move(random)) {}

  // Replaces the record (the previous one is released) under the write lock.
  void install(std::shared_ptr<SessionCrypto> crypto);

  // The sealed text, or the plaintext itself while the slot is empty. A failing
  // random source is fatal: no message goes out with a weaker IV.
  std::string seal(std::string_view label, std::string_view plaintext);

  // The plaintext, or nothing when the message must be ignored. `received` is the
  // message's bytes (text or binary). Refusals write one warn line; bytes that are
  // not UTF-8 are dropped silently.
  std::optional<std::string> open(std::string_view label, std::string_view received);

 private:
  WriterPreferringMutex lock_;
  std::shared_ptr<SessionCrypto> crypto_;
  RandomSource random_;
};

// The process-wide slot `current_session_crypto`.
SessionCryptoSlot& current_session_crypto();

// Derives the session's keys and installs them in the process-wide slot. Called by
// the session start before any data channel of that session exists.
void install_session_keys(std::string_view session_id, std::string_view session_token);

std::string seal_session_message(std::string_view label, std::string_view plaintext);
std::optional<std::string> open_session_message(std::string_view label, std::string_view received);

}  // namespace kav::peer
