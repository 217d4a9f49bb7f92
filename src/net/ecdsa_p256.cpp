#include "net/ecdsa_p256.h"

#include <algorithm>
#include <cstdint>

namespace corvantis {
namespace {

constexpr std::string_view PEM_BEGIN = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view PEM_END = "-----END PUBLIC KEY-----";

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits, 0x04 …) }: the
// whole SubjectPublicKeyInfo of a P-256 key is this prefix and the 64 bytes of its point.
constexpr std::array<unsigned char, 27> P256_SPKI_PREFIX = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The standard alphabet with padding, white space between characters allowed (PEM lines).
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::vector<unsigned char> out;
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = base64_value(c);
    if (value < 0 || padding > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out.push_back(static_cast<unsigned char>(bits >> 16));
      out.push_back(static_cast<unsigned char>(bits >> 8));
      out.push_back(static_cast<unsigned char>(bits));
      bits = 0;
      count = 0;
    }
  }
  if (count == 1 || padding > 2 || (count == 0 && padding > 0) ||
      (count > 0 && count + padding != 4)) {
    return std::nullopt;
  }
  if (count == 2) out.push_back(static_cast<unsigned char>(bits >> 4));
  if (count == 3) {
    out.push_back(static_cast<unsigned char>(bits >> 10));
    out.push_back(static_cast<unsigned char>(bits >> 2));
  }
  return out;
}

// One DER INTEGER at `der[at]` into 32 big-endian bytes; advances `at`.
bool read_integer(std::span<const unsigned char> der, std::size_t& at,
                  std::span<unsigned char, 32> out) {
  if (at + 2 > der.size() || der[at] != 0x02) return false;
  const std::size_t length = der[at + 1];
  at += 2;
  if (length == 0 || length > 33 || at + length > der.size()) return false;
  std::span<const unsigned char> value = der.subspan(at, length);
  at += length;
  if ((value[0] & 0x80) != 0) return false;  // negative
  if (value[0] == 0) {
    // A leading zero only where the next byte would read as a sign.
    if (value.size() == 1 || (value[1] & 0x80) == 0) return false;
    value = value.subspan(1);
  }
  if (value.size() > 32) return false;
  std::ranges::fill(out, 0);
  std::ranges::copy(value, out.begin() + static_cast<std::ptrdiff_t>(32 - value.size()));
  return true;
}

}  // namespace

std::expected<std::vector<P256Point>, std::string> read_p256_public_keys(std::string_view pem) {
  std::vector<P256Point> keys;
  for (std::size_t at = pem.find(PEM_BEGIN); at != std::string_view::npos;
       at = pem.find(PEM_BEGIN, at)) {
    const std::size_t body = at + PEM_BEGIN.size();
    const std::size_t end = pem.find(PEM_END, body);
    const std::string which = "public key " + std::to_string(keys.size() + 1);
    if (end == std::string_view::npos) return std::unexpected(which + ": no end line");
    const auto der = base64_decode(pem.substr(body, end - body));
    if (!der) return std::unexpected(which + ": not base64");
    if (der->size() != P256_SPKI_PREFIX.size() + 64 ||
        !std::equal(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end(), der->begin())) {
      return std::unexpected(which + ": not an uncompressed ECDSA P-256 key");
    }
    P256Point point{};
    std::copy(der->begin() + P256_SPKI_PREFIX.size(), der->end(), point.begin());
    keys.push_back(point);
    at = end + PEM_END.size();
  }
  return keys;
}

std::vector<P256Point> usable_p256_public_keys(std::string_view pem) {
  std::vector<P256Point> keys;
  for (std::size_t at = pem.find(PEM_BEGIN); at != std::string_view::npos;
       at = pem.find(PEM_BEGIN, at)) {
    const std::size_t end = pem.find(PEM_END, at + PEM_BEGIN.size());
    if (end == std::string_view::npos) break;
    if (auto one = read_p256_public_keys(pem.substr(at, end + PEM_END.size() - at));
        one && one->size() == 1) {
      keys.push_back(one->front());
    }
    at = end + PEM_END.size();
  }
  return keys;
}

std::optional<P256Signature> p256_signature_from_der(std::span<const unsigned char> der) {
  // Two INTEGERs of at most 33 bytes each fit in a short-form SEQUENCE length.
  if (der.size() < 2 || der[0] != 0x30 || der[1] >= 0x80 || der[1] + 2u != der.size()) {
    return std::nullopt;
  }
  P256Signature signature{};
  std::size_t at = 2;
  if (!read_integer(der, at, std::span<unsigned char, 32>(signature.data(), 32)) ||
      !read_integer(der, at, std::span<unsigned char, 32>(signature.data() + 32, 32)) ||
      at != der.size()) {
    return std::nullopt;
  }
  return signature;
}

}  // namespace corvantis
