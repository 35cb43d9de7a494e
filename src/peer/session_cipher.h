#pragma once

// The primitives of sealed session messages: per-direction key derivation, the
// message tag and AES-256 in counter mode with a 64-bit wrapping counter.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kav::peer {

using Key = std::array<std::uint8_t, 32>;
using Iv = std::array<std::uint8_t, 16>;
using Tag = std::array<std::uint8_t, 32>;
// Bytes 0..31 are the AES-256 key, bytes 32..63 the HMAC-SHA256 key.
using DirectionKeys = std::array<std::uint8_t, 64>;

inline constexpr std::string_view host_to_viewer_label = "host-to-viewer";
inline constexpr std::string_view viewer_to_host_label = "viewer-to-host";

// HKDF-SHA256 (RFC 5869) with info "kav-dc-v1 " + direction label, 64 bytes out.
DirectionKeys derive_direction_keys(std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> input_key_material,
                                    std::string_view direction_label);

Key aes_key_of(const DirectionKeys& keys);
Key mac_key_of(const DirectionKeys& keys);

// HMAC-SHA256 over label, 0x00, the sequence number (8 bytes big-endian), the IV and
// the ciphertext, with no length fields.
Tag session_message_tag(const Key& mac_key, std::string_view label, std::uint64_t sequence,
                        const Iv& iv, std::span<const std::uint8_t> ciphertext);

// XORs the keystream into `data` in place (encryption and decryption alike).
// Keystream block i encrypts IV bytes 0..7 followed by (IV bytes 8..15 as a
// big-endian number + i) mod 2^64: the low half wraps without carrying into the
// high half, which is where this differs from OpenSSL's own CTR mode.
void apply_session_keystream(const Key& aes_key, const Iv& iv, std::span<std::uint8_t> data);

// Compares all bytes without an early exit.
bool tags_equal(const Tag& a, std::span<const std::uint8_t, 32> b);

}  // namespace kav::peer
