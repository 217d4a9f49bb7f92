#pragma once
// ECDSA P-256 verification with the system's own crypto (OpenSSL here, BCrypt on Windows), and the
// two encodings around it that do not depend on the system: the public key as a PEM
// SubjectPublicKeyInfo, and the signature as DER (what `openssl dgst -sign` writes).
#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/sha256.h"

namespace corvantis {

// The uncompressed public point: x then y, 32 big-endian bytes each.
using P256Point = std::array<unsigned char, 64>;
// A signature as r then s, 32 big-endian bytes each (the form BCrypt takes).
using P256Signature = std::array<unsigned char, 64>;

// Every "PUBLIC KEY" block of `pem`, each an ECDSA P-256 SubjectPublicKeyInfo with an uncompressed
// point. Text outside the blocks is ignored; a block that is not such a key is an error naming it.
std::expected<std::vector<P256Point>, std::string> read_p256_public_keys(std::string_view pem);
// The same blocks, each that reads; the others are left out.
std::vector<P256Point> usable_p256_public_keys(std::string_view pem);

// A strict DER ECDSA-Sig-Value (SEQUENCE of two minimal positive INTEGERs of at most 32 bytes'
// value, nothing after it); nullopt for anything else.
std::optional<P256Signature> p256_signature_from_der(std::span<const unsigned char> der);

// Whether `signature` is valid for `digest` (a SHA-256) under `key`. A point off the curve, or r or
// s out of range, is simply not valid.
bool verify_p256(const P256Point& key, const Sha256Digest& digest, const P256Signature& signature);

}  // namespace corvantis
