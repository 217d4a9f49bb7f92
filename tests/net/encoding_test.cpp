#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "net/base64url.h"
#include "net/hex.h"
#include "net/sha256.h"

namespace corvantis {
namespace {

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct BytesToText {
  std::vector<unsigned char> input;
  std::string_view expected;
};

TEST(Base64UrlEncode, KnownVectors) {
  const BytesToText cases[] = {
      // RFC 4648 section 10: every remainder length, with the padding left off.
      {bytes_of(""), ""},
      {bytes_of("f"), "Zg"},
      {bytes_of("fo"), "Zm8"},
      {bytes_of("foo"), "Zm9v"},
      {bytes_of("foob"), "Zm9vYg"},
      {bytes_of("fooba"), "Zm9vYmE"},
      {bytes_of("foobar"), "Zm9vYmFy"},
      // Where the URL alphabet differs from the standard one ('+' and '/').
      {{0xfb, 0xff}, "-_8"},
      {{0xfb, 0xef, 0xbe, 0xff, 0xff, 0xff}, "----____"},
      // Every digit value once, in order.
      {{0x00, 0x10, 0x83, 0x10, 0x51, 0x87, 0x20, 0x92, 0x8b, 0x30, 0xd3, 0x8f,
        0x41, 0x14, 0x93, 0x51, 0x55, 0x97, 0x61, 0x96, 0x9b, 0x71, 0xd7, 0x9f,
        0x82, 0x18, 0xa3, 0x92, 0x59, 0xa7, 0xa2, 0x9a, 0xab, 0xb2, 0xdb, 0xaf,
        0xc3, 0x1c, 0xb3, 0xd3, 0x5d, 0xb7, 0xe3, 0x9e, 0xbb, 0xf3, 0xdf, 0xbf},
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.input), c.expected) << "input size " << c.input.size();
  }
}

TEST(HexEncode, KnownVectors) {
  const BytesToText cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
      {{0xff, 0x0f, 0xf0, 0x10}, "ff0ff010"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(c.input), c.expected) << "input size " << c.input.size();
  }
}

struct Sha256Case {
  std::string_view input;
  std::string_view digest;
};

// FIPS 180-2 examples and the empty message.
constexpr Sha256Case kSha256Cases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};
constexpr std::string_view kMillionADigest =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256Digest, KnownAnswersAgreeAcrossEntryPoints) {
  for (const auto& c : kSha256Cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_hex(sha256(c.input)), c.digest);
    EXPECT_EQ(to_hex(sha256(bytes_of(c.input))), c.digest);
    Sha256 incremental;
    incremental.update(c.input);
    EXPECT_EQ(to_hex(incremental.finish()), c.digest);
  }
}

TEST(Sha256Digest, MillionAInUnevenBlocksMatchesOneShot) {
  const std::string message(1'000'000, 'a');
  ASSERT_EQ(to_hex(sha256(message)), kMillionADigest);

  // Sizes straddle the 64-byte block boundary; empty updates must change nothing.
  constexpr std::size_t kBlockSizes[] = {1, 0, 63, 64, 65, 127, 4096, 7, 10'000};
  Sha256 hasher;
  std::string_view rest = message;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    const std::size_t n = std::min(kBlockSizes[i % std::size(kBlockSizes)], rest.size());
    hasher.update(rest.substr(0, n));
    rest.remove_prefix(n);
    // The digest must survive a move part-way through (as when a download object is handed on).
    if (i == 5) {
      Sha256 moved = std::move(hasher);
      hasher = std::move(moved);
    }
  }
  EXPECT_EQ(to_hex(hasher.finish()), kMillionADigest);
}

}  // namespace
}  // namespace corvantis
