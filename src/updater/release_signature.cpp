#include "updater/release_signature.h"

namespace corvantis {

std::optional<std::string> release_statement(std::string_view tag, std::string_view asset_name,
                                             std::uint64_t size, std::string_view sha256) {
  // No control character (C0, DEL, C1 as UTF-8's C2 80..9F) and no line or paragraph separator
  // (U+2028, U+2029, which read as line ends): a field is one line of the statement.
  const auto plain = [](std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      const auto next = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      };
      if (byte < 0x20 || byte == 0x7F) return false;
      if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) return false;
      if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return false;
    }
    return true;
  };
  if (!plain(tag) || !plain(asset_name) || !plain(sha256)) return std::nullopt;
  std::string statement = "Corvantis release\ntag: ";
  statement += tag;
  statement += "\nasset: ";
  statement += asset_name;
  statement += "\nsize: ";
  statement += std::to_string(size);
  statement += "\nsha256: ";
  statement += sha256;
  statement += '\n';
  return statement;
}

bool verify_release_signature(std::span<const P256Point> keys, std::string_view statement,
                              std::span<const unsigned char> der) {
  const auto signature = p256_signature_from_der(der);
  if (!signature) return false;
  const Sha256Digest digest = sha256(statement);
  for (const P256Point& key : keys) {
    if (verify_p256(key, digest, *signature)) return true;
  }
  return false;
}

std::span<const P256Point> publisher_keys() {
  // The build refuses a key the client cannot read; one that got through all the same is left
  // out (no update is offered under it), never the end of the program.
  static const std::vector<P256Point> keys = usable_p256_public_keys(publisher_keys_pem());
  return keys;
}

}  // namespace corvantis
