/*
 * Answers which bytes each encode set covers from a table built at compile time, and uses
 * percent_encode_byte and hex_value to encode and decode text. A table entry holds one byte's set
 * bits, so a membership test is a single AND.
 */
#include "net/percent_encoding.h"

#include <array>

#include "net/hex.h"

namespace corvantis {
namespace {

constexpr unsigned char bit(EncodeSet set) { return static_cast<unsigned char>(set); }

constexpr std::array<unsigned char, 256> make_table() {
  std::array<unsigned char, 256> table{};
  auto add = [&table](std::string_view chars, unsigned char bits) {
    // Bits accumulate, since a character such as the double quote is listed in several calls.
    for (char c : chars) table[static_cast<unsigned char>(c)] |= bits;
  };
  // Bits of every set that contains the named one.
  const unsigned char from_c0 = 0x7F;
  const unsigned char from_fragment = bit(EncodeSet::fragment);
  const unsigned char from_query = bit(EncodeSet::query) | bit(EncodeSet::special_query) |
                                   bit(EncodeSet::path) | bit(EncodeSet::userinfo) |
                                   bit(EncodeSet::component);
  const unsigned char from_path =
      bit(EncodeSet::path) | bit(EncodeSet::userinfo) | bit(EncodeSet::component);
  const unsigned char from_userinfo = bit(EncodeSet::userinfo) | bit(EncodeSet::component);

  for (int c = 0; c < 0x20; ++c) table[c] |= from_c0;
  // Covers the bytes of non-ASCII UTF-8 characters as well as 0x7F.
  for (int c = 0x7F; c < 0x100; ++c) table[c] |= from_c0;
  add(" \"<>`", from_fragment);
  add(" \"#<>", from_query);
  add("'", bit(EncodeSet::special_query));
  add("?^`{}", from_path);
  add("/:;=@[\\]|", from_userinfo);
  add("$%&+,", bit(EncodeSet::component));
  return table;
}

constexpr auto TABLE = make_table();

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) { return (TABLE[byte] & bit(set)) != 0; }

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) percent_encode_byte(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands, so %4 and %zz
    // survive.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // %41 gives 4 * 16 + 1 = 65, the letter A. Output is not scanned again, so %2541 becomes
      // %41.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace corvantis
