#pragma once
#include <string>
#include <string_view>

namespace corvantis {

// The URL Standard's percent-encode sets; each one contains the ones before it in its chain
// (C0 control ⊂ fragment; C0 control ⊂ query ⊂ special-query; query ⊂ path ⊂ userinfo ⊂ component).
enum class EncodeSet : unsigned char {
  c0_control = 1 << 0,
  fragment = 1 << 1,
  query = 1 << 2,
  special_query = 1 << 3,
  path = 1 << 4,
  userinfo = 1 << 5,
  component = 1 << 6,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte`, percent-encoded ("%XX", upper-case) when it is in `set`.
inline void percent_encode_byte(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xF]);
}

// UTF-8 text is encoded byte by byte, which is the same as encoding its code points' UTF-8.
void percent_encode(std::string& out, std::string_view text, EncodeSet set);

// "%XX" with two hex digits becomes the byte; anything else is kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace corvantis
