// The publisher's signature of a release: the statement, the key and signature encodings, and the
// verification through the system's crypto (OpenSSL here, BCrypt under Wine), on a fixed vector
// made with openssl (its private keys were thrown away).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/hex.h"
#include "release_config.h"
#include "updater/release_signature.h"

namespace corvantis {
namespace {

const std::string HEX = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Two keys; the statement of "v0.2.0", "Corvantis-Setup.exe", 58123456 bytes, HEX is signed by
// the second.
constexpr std::string_view KEYS = R"(release keys of a test
-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEr5WxrBBEKBAVhZ0VSNhb3ZbB/dMp
hwmrCLt8b2ZJspux0QbTxf16GzakwwU2QXQ2UzH21QOnS/WwLQl44d2bqw==
-----END PUBLIC KEY-----
-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAESGQHlRfGTbZhujNJAC4zIa/hS0Xv
MzlkCpSO7kHzuxt8k3LBTWE0tDDuv4h1yjEkRwpgiu5hZMNvuPAngMG3xA==
-----END PUBLIC KEY-----
)";
constexpr std::string_view SIGNATURE_HEX =
    "304402204facfee208a2938853cdf660bc048d9a45ba005bc645d086a15b0bd700d8effb022026c1716216b79c1a"
    "5423a29823696a3c2814e73269fe3ca2ae0234eb5cc498f8";
constexpr std::string_view P384_KEY = R"(-----BEGIN PUBLIC KEY-----
MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEz5lwZjazcTFpMoUiiJWnBDqOgSbqWr8F
hMAfCHhVmWPldns2GaJol8zT8kKtuw5eJSBBh431XQLv3blpOLFmNRrCaO91GLxY
OdeG7pfx0lH3NbQHKe8Zb3kFBuSkIqS+
-----END PUBLIC KEY-----
)";

std::vector<unsigned char> bytes(std::string_view hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(hex_value(hex[i]) * 16 + hex_value(hex[i + 1])));
  }
  return out;
}

std::vector<P256Point> keys() {
  auto read = read_p256_public_keys(KEYS);
  EXPECT_TRUE(read) << read.error();
  return read ? *read : std::vector<P256Point>{};
}

std::string statement(std::string_view tag = "v0.2.0",
                      std::string_view name = "Corvantis-Setup.exe", std::uint64_t size = 58123456,
                      std::string_view sha256 = HEX) {
  return release_statement(tag, name, size, sha256).value_or("");
}

TEST(ReleaseStatement, BindsTagNameSizeAndDigestLineByLine) {
  EXPECT_EQ(statement(),
            "Corvantis release\ntag: v0.2.0\nasset: Corvantis-Setup.exe\nsize: 58123456\nsha256: " +
                HEX + "\n");
  // A control character could make one release's fields read as another's lines.
  // C1 controls (U+0085 NEL) and the line and paragraph separators read as line ends too.
  for (const auto* tag : {"v1\nasset: x", "v1\r", "v1\t", "v1\x7F",
                          "v1\xC2\x85"
                          "asset: x",
                          "v1\xC2\x9F", "v1\xE2\x80\xA8", "v1\xE2\x80\xA9"}) {
    EXPECT_FALSE(release_statement(tag, "a.exe", 1, HEX)) << tag;
    EXPECT_FALSE(release_statement("v1", tag, 1, HEX)) << tag;
  }
  EXPECT_TRUE(
      release_statement("v1.0 \xC3\xA9 \xC2\xA0\xE2\x80\xA6", "Corvantis Setup.exe", 0, HEX));
}

TEST(ReleaseSignature, OnlyThePublishersStatementPasses) {
  const auto signature = bytes(SIGNATURE_HEX);
  const auto both = keys();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(verify_release_signature(both, statement(), signature));
  // Rotation: the key it was made with is accepted beside another one, in either order.
  EXPECT_TRUE(verify_release_signature(std::vector{both[1], both[0]}, statement(), signature));
  EXPECT_FALSE(verify_release_signature(std::vector{both[0]}, statement(), signature))
      << "signed by the other key";
  EXPECT_FALSE(verify_release_signature({}, statement(), signature));

  struct Case {
    const char* name;
    std::string statement;
  };
  const Case others[] = {
      {"an older release's tag", statement("v0.1.9")},
      {"a newer tag", statement("v9.0.0")},
      {"another file", statement("v0.2.0", "Other-Setup.exe")},
      {"another size", statement("v0.2.0", "Corvantis-Setup.exe", 58123457)},
      {"another digest", statement("v0.2.0", "Corvantis-Setup.exe", 58123456, "f" + HEX.substr(1))},
  };
  for (const auto& c : others) {
    EXPECT_FALSE(verify_release_signature(both, c.statement, signature)) << c.name;
  }
  for (std::size_t at : {std::size_t{10}, signature.size() - 1}) {
    auto changed = signature;
    changed[at] ^= 0x01;
    EXPECT_FALSE(verify_release_signature(both, statement(), changed)) << "byte " << at;
  }
}

TEST(ReleaseSignature, StrictDerOnly) {
  const std::string r = "4facfee208a2938853cdf660bc048d9a45ba005bc645d086a15b0bd700d8effb";
  const std::string s = "26c1716216b79c1a5423a29823696a3c2814e73269fe3ca2ae0234eb5cc498f8";
  const auto parsed = p256_signature_from_der(bytes(SIGNATURE_HEX));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_hex(*parsed), r + s);
  // Small values are padded on the left; a high bit needs its zero byte.
  const auto small = p256_signature_from_der(bytes("3006020101020180"));
  EXPECT_FALSE(small) << "0x80 without its zero byte is negative";
  const auto padded = p256_signature_from_der(bytes("300702010102020080"));
  ASSERT_TRUE(padded);
  EXPECT_EQ(to_hex(*padded), std::string(62, '0') + "01" + std::string(62, '0') + "80");

  const char* refused[] = {
      "",
      "3000",
      "304402204facfee208a2938853cdf660bc048d9a45ba005bc645d086a15b0bd700d8effb0220",  // cut
      "3008020200010202000f",  // zero bytes that are not needed
      "30060201ff020101",      // negative
      "3005020100020101",      // r = 0 with its one byte: fine in DER, not a value
      "308106020101020101",    // long-form length
      "3007020101020101"
      "00",                  // one byte too many inside
      "300602010102010100",  // bytes after the SEQUENCE
      "3006040101020101",    // not an INTEGER
      "3026022101"
      "0000000000000000000000000000000000000000000000000000000000000000"
      "020101",
  };
  for (const char* hex : refused) {
    EXPECT_FALSE(p256_signature_from_der(bytes(hex)) &&
                 verify_release_signature(keys(), statement(), bytes(hex)))
        << hex;
  }
}

TEST(PublisherKeys, PemPublicKeysOfP256Only) {
  EXPECT_EQ(keys().size(), 2u);
  EXPECT_EQ(read_p256_public_keys("no key here")->size(), 0u);
  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  };
  const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
  const std::string end = "-----END PUBLIC KEY-----\n";
  const Case refused[] = {
      {"another curve", std::string(P384_KEY), "public key 1: not an uncompressed ECDSA P-256 key"},
      {"not base64", begin + "MFkw*EwYH\n" + end, "public key 1: not base64"},
      {"no end", begin + "MFkw\n", "public key 1: no end line"},
      {"a good key, then a cut one", std::string(KEYS) + begin + "MFkwEwYHKoZIzj0CAQ==\n" + end,
       "public key 3: not an uncompressed ECDSA P-256 key"},
  };
  for (const auto& c : refused) {
    const auto read = read_p256_public_keys(c.pem);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

// What the client carries is read key by key: one it cannot read (another curve, a compressed
// point, a cut one) is left out and the others still serve; no update is offered under it, and the
// program goes on.
TEST(PublisherKeys, AKeyThatCannotBeReadIsLeftOut) {
  const std::string begin = "-----BEGIN PUBLIC KEY-----\n";
  const std::string end = "-----END PUBLIC KEY-----\n";
  const std::string compressed =
      begin +
      "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgAC1PpPDlmOYTcqJEdB1kOt0S9OE2lH\n"
      "cdzLguJrt87I1c8=\n" +
      end;
  const auto good = read_p256_public_keys(KEYS);
  ASSERT_TRUE(good);
  const auto usable =
      usable_p256_public_keys(std::string(P384_KEY) + compressed + std::string(KEYS) + begin +
                              "MFkwEwYHKoZIzj0CAQ==\n" + end);
  EXPECT_EQ(usable, *good);
  EXPECT_TRUE(usable_p256_public_keys(std::string(P384_KEY) + compressed).empty());
}

TEST(PublisherKeys, ThisBuildCarriesItsKeys) {
  if (RELEASE_API_ORIGIN != "service") GTEST_SKIP() << "a build that ships";
  // A development build: the local service's two, so that its signed feed passes and a rotation
  // can be tried.
  EXPECT_EQ(publisher_keys().size(), 2u);
}

}  // namespace
}  // namespace corvantis
