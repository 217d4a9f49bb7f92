#pragma once
// The service's side of the handshake cryptography, kept apart from the client's own helpers so
// that a fault there cannot hide itself by being shared.
#include <optional>
#include <string>
#include <string_view>

namespace devservice {

// Unpadded base64url; nullopt for any other character, padding or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// `bytes` random bytes from OpenSSL, as lower-case hex.
std::string random_hex(std::size_t bytes);

// Whether the 32-byte big-endian coordinates name a point of P-256 (not the point at infinity).
bool is_p256_point(std::string_view x, std::string_view y);

// ECDSA P-256 over SHA-256 of `message`; `signature` is r‖s, 32 bytes each.
bool verify_p256_sha256(std::string_view x, std::string_view y, std::string_view message,
                        std::string_view signature);

// `data` as one gzip member.
std::string gzip(std::string_view data);

}  // namespace devservice
