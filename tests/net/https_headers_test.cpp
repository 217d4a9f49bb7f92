// What the HTTPS client makes of an answer's headers for its sink: the body length to expect.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "net/https_transport.h"

namespace corvantis {
namespace {

TEST(DeclaredLength, ContentLengthAsDigitsWithAnOptionalPlus) {
  const struct {
    std::string value;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"1234", 1234},
      {"+5", 5},
      {" 7 ", 7},
      {"0", 0},  // a length of 0 is read; the install then knows no total
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"++5", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::vector<HttpHeader> headers{{"content-LENGTH", c.value}};
    EXPECT_EQ(https::declared_length(headers), c.length) << '"' << c.value << '"';
  }
  EXPECT_EQ(https::declared_length({}), std::nullopt);
  // An encoded body's length counts encoded bytes: the decoded body's is unknown.
  EXPECT_EQ(https::declared_length({{"Content-Length", "10"}, {"Content-Encoding", "gzip"}}),
            std::nullopt);
  EXPECT_EQ(https::declared_length({{"Content-Length", "10"}, {"Content-Encoding", "identity"}}),
            10u);
}

// A transport failure says each thing once: libcurl's own message often ends with the text of its
// code, which the description gives already.
TEST(TransportFailure, SaysEachThingOnce) {
  const struct {
    const char* detail;
    const char* cause;
    const char* description;
  } cases[] = {
      {"Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       "u: Connection Failed: Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 "
       "after 0 ms"},
      {"Couldn't connect to server", "Couldn't connect to server",
       "u: Connection Failed: Couldn't connect to server"},
      {"Timeout was reached", "Connection timed out after 30001 milliseconds",
       "u: Connection Failed: Timeout was reached: Connection timed out after 30001 milliseconds"},
      {"Couldn't connect to server", "", "u: Connection Failed: Couldn't connect to server"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        https::failure(HttpErrorKind::no_connection, "u", "Connection Failed", c.detail, c.cause)
            .description,
        c.description);
  }
}

}  // namespace
}  // namespace corvantis
