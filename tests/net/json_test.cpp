#include "net/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis {
namespace {

using namespace std::string_view_literals;
using Strings = std::vector<std::string>;

struct Record {
  std::span<const std::string_view> fields;
  std::string_view name;
};

constexpr std::string_view CHALLENGE_FIELDS[] = {"payload", "challengeId"};
constexpr std::string_view TOKEN_FIELDS[] = {"token"};
constexpr std::string_view A_FIELDS[] = {"a"};
const Record CHALLENGE{CHALLENGE_FIELDS, "ChallengeResponse"};
const Record TOKEN{TOKEN_FIELDS, "TokenResponse"};
const Record A{A_FIELDS, "A"};

struct Accepted {
  std::string_view input;
  Record record;
  Strings expected;
};

struct Rejected {
  std::string_view input;
  Record record;
  std::string_view description;
};

void check(std::span<const Accepted> cases) {
  for (const auto& c : cases) {
    const auto result = read_string_record(c.input, c.record.fields, c.record.name);
    if (!result) {
      ADD_FAILURE() << "input: " << c.input << "\nrejected: " << result.error().description;
      continue;
    }
    EXPECT_EQ(*result, c.expected) << "input: " << c.input;
  }
}

void check(std::span<const Rejected> cases) {
  for (const auto& c : cases) {
    const auto result = read_string_record(c.input, c.record.fields, c.record.name);
    if (result) {
      ADD_FAILURE() << "input: " << c.input << "\naccepted";
      continue;
    }
    EXPECT_EQ(result.error().description, c.description) << "input: " << c.input;
  }
}

TEST(JsonReader, ObjectFormTakesFieldsAndSkipsUnknownMembersOfEveryType) {
  const Accepted cases[] = {
      {R"({"payload":"p","challengeId":"c"})", CHALLENGE, {"p", "c"}},
      {R"({"challengeId":"c","payload":"p"})", CHALLENGE, {"p", "c"}},
      {" \t\r\n{ \"payload\" : \"p\" ,\n \"challengeId\" :\"c\" } \r\n", CHALLENGE, {"p", "c"}},
      {R"({"payload":"","challengeId":""})", CHALLENGE, {"", ""}},
      // A key is compared once unescaped; other spellings are other members.
      {R"({"p\u0061yload":"p","Payload":1,"challengeId ":2,"challengeId":"c"})",
       CHALLENGE,
       {"p", "c"}},
      {R"({"n":null,"t":true,"f":false,"i":-12,"z":0,"d":1.5e-3,"big":123456789012345678901234567890,
           "s":"x\"}],{","a":[1,[2,{"k":[]}],"]",[]],"e":{},
           "o":{"payload":5,"deep":{"e":{"challengeId":null}},"l":[{}]},
           "payload":"p","x":1,"x":{"y":"twice"},"challengeId":"c","last":[[[]]]})",
       CHALLENGE,
       {"p", "c"}},
  };
  check(cases);
}

TEST(JsonReader, ObjectFormFaults) {
  const Rejected cases[] = {
      {R"({"payload":"p"})", CHALLENGE, "missing field `challengeId` at line 1 column 15"},
      {R"({"x":1})", CHALLENGE, "missing field `payload` at line 1 column 7"},
      {R"({"challengeId":"c"})", CHALLENGE, "missing field `payload` at line 1 column 19"},
      {R"({"payload":"p","payload":"q"})", CHALLENGE,
       "duplicate field `payload` at line 1 column 24"},
      {R"({"payload":5,"challengeId":"c"})", CHALLENGE,
       "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"payload":null})", CHALLENGE,
       "invalid type: null, expected a string at line 1 column 15"},
      {R"({"payload":{}})", CHALLENGE, "invalid type: map, expected a string at line 1 column 11"},
      {R"({"payload":[]})", CHALLENGE,
       "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"payload":true})", CHALLENGE,
       "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"payload":false})", CHALLENGE,
       "invalid type: boolean `false`, expected a string at line 1 column 16"},
      {R"({"payload":1.5})", CHALLENGE,
       "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
      {R"({"payload":-7})", CHALLENGE,
       "invalid type: integer `-7`, expected a string at line 1 column 13"},
      {R"({"payload":-0})", CHALLENGE,
       "invalid type: floating point `-0.0`, expected a string at line 1 column 13"},
      {R"({"payload":1e5})", CHALLENGE,
       "invalid type: floating point `100000.0`, expected a string at line 1 column 14"},
      {R"({"payload":0.001})", CHALLENGE,
       "invalid type: floating point `0.001`, expected a string at line 1 column 16"},
      {R"({"payload":1.5E-7})", CHALLENGE,
       "invalid type: floating point `1.5e-7`, expected a string at line 1 column 17"},
      {R"({"payload":1e300})", CHALLENGE,
       "invalid type: floating point `1e300`, expected a string at line 1 column 16"},
      {R"({"payload":1e-400})", CHALLENGE,
       "invalid type: floating point `0.0`, expected a string at line 1 column 17"},
      {R"({"payload":18446744073709551615})", CHALLENGE,
       "invalid type: integer `18446744073709551615`, expected a string at line 1 column 31"},
      {R"({"payload":-9223372036854775808})", CHALLENGE,
       "invalid type: integer `-9223372036854775808`, expected a string at line 1 column 31"},
      {R"({"payload":18446744073709551616})", CHALLENGE,
       "invalid type: floating point `1.8446744073709552e19`, expected a string at line 1 column "
       "31"},
      {R"({"payload":1e400})", CHALLENGE, "number out of range at line 1 column 16"},
      {R"({"payload":"p",})", CHALLENGE, "trailing comma at line 1 column 16"},
      {R"({"payload" "p"})", CHALLENGE, "expected `:` at line 1 column 12"},
      {R"({"payload":"p" "challengeId":"c"})", CHALLENGE,
       "expected `,` or `}` at line 1 column 16"},
      {R"({payload:"p"})", CHALLENGE, "key must be a string at line 1 column 2"},
      {R"({"payload":})", CHALLENGE, "expected value at line 1 column 12"},
      // The same faults inside a skipped member.
      {R"({"x":{"a" 1}})", CHALLENGE, "expected `:` at line 1 column 11"},
      {R"({"x":{1:2}})", CHALLENGE, "key must be a string at line 1 column 7"},
      {R"({"x":{"a":1,}})", CHALLENGE, "key must be a string at line 1 column 13"},
      {R"({"x":{"a":1 "b":2}})", CHALLENGE, "expected `,` or `}` at line 1 column 13"},
      {R"({"x":[1 2]})", CHALLENGE, "expected `,` or `]` at line 1 column 9"},
      {R"({"x":[1,]})", CHALLENGE, "expected value at line 1 column 9"},
      {R"({"x":nul})", CHALLENGE, "expected ident at line 1 column 9"},
      {R"({"x":tRue})", CHALLENGE, "expected ident at line 1 column 7"},
      {R"({"x":'a'})", CHALLENGE, "expected value at line 1 column 6"},
  };
  check(cases);
}

TEST(JsonReader, ArrayFormTakesExactlyOneStringPerField) {
  const Accepted accepted[] = {
      {R"(["t"])", TOKEN, {"t"}},
      {R"(["p","c"])", CHALLENGE, {"p", "c"}},
      {" [ \"p\" ,\n \"c\" ] ", CHALLENGE, {"p", "c"}},
  };
  check(accepted);
  const Rejected rejected[] = {
      {"[]", TOKEN,
       "invalid length 0, expected struct TokenResponse with 1 element at line 1 column 2"},
      {"[]", CHALLENGE,
       "invalid length 0, expected struct ChallengeResponse with 2 elements at line 1 column 2"},
      {R"(["p"])", CHALLENGE,
       "invalid length 1, expected struct ChallengeResponse with 2 elements at line 1 column 5"},
      // An extra element is reported at its first byte, whatever it holds.
      {R"(["t","u"])", TOKEN, "trailing characters at line 1 column 6"},
      {R"(["p","c","x"])", CHALLENGE, "trailing characters at line 1 column 10"},
      {R"(["p","c",{"deep":[)", CHALLENGE, "trailing characters at line 1 column 10"},
      {R"(["p","c",])", CHALLENGE, "trailing comma at line 1 column 10"},
      {R"(["t",])", TOKEN, "trailing comma at line 1 column 6"},
      {R"([5])", TOKEN, "invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"(["p",null])", CHALLENGE, "invalid type: null, expected a string at line 1 column 9"},
      {R"(["p",["c"]])", CHALLENGE, "invalid type: sequence, expected a string at line 1 column 5"},
      {R"(["p" "c"])", CHALLENGE, "expected `,` or `]` at line 1 column 6"},
      {R"([,"p"])", CHALLENGE, "expected value at line 1 column 2"},
  };
  check(rejected);
}

TEST(JsonReader, OtherTopLevelValuesAndTrailingCharacters) {
  const Rejected cases[] = {
      {R"("x")", CHALLENGE,
       R"(invalid type: string "x", expected struct ChallengeResponse at line 1 column 3)"},
      {R"("a\"b\n\u0001\u007f")", TOKEN,
       R"(invalid type: string "a\"b\n\u{1}\u{7f}", expected struct TokenResponse at line 1 column 20)"},
      {"5", CHALLENGE,
       "invalid type: integer `5`, expected struct ChallengeResponse at line 1 column 1"},
      {" -1.5 ", TOKEN,
       "invalid type: floating point `-1.5`, expected struct TokenResponse at line 1 column 5"},
      {"null", TOKEN, "invalid type: null, expected struct TokenResponse at line 1 column 4"},
      {"true", TOKEN,
       "invalid type: boolean `true`, expected struct TokenResponse at line 1 column 4"},
      {"x", TOKEN, "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", TOKEN, "expected value at line 1 column 1"},
      {R"({"a":"x"} x)", A, "trailing characters at line 1 column 11"},
      {R"({"a":"x"}{})", A, "trailing characters at line 1 column 10"},
      {R"(["x"]])", A, "trailing characters at line 1 column 6"},
  };
  check(cases);
}

TEST(JsonReader, EarlyEnds) {
  const Rejected cases[] = {
      {"", TOKEN, "EOF while parsing a value at line 1 column 0"},
      {" \r\n\t", TOKEN, "EOF while parsing a value at line 2 column 1"},
      {R"({"token":)", TOKEN, "EOF while parsing a value at line 1 column 9"},
      {R"({"token":"t",)", TOKEN, "EOF while parsing a value at line 1 column 13"},
      {R"({"x":[1,)", TOKEN, "EOF while parsing a value at line 1 column 8"},
      {R"({"x":-)", TOKEN, "EOF while parsing a value at line 1 column 6"},
      {R"({"x":1.)", TOKEN, "EOF while parsing a value at line 1 column 7"},
      {R"({"x":1e+)", TOKEN, "EOF while parsing a value at line 1 column 8"},
      {R"({"x":fals)", TOKEN, "EOF while parsing a value at line 1 column 9"},
      {"{", TOKEN, "EOF while parsing an object at line 1 column 1"},
      {R"({"token")", TOKEN, "EOF while parsing an object at line 1 column 8"},
      {R"({"token":"t")", TOKEN, "EOF while parsing an object at line 1 column 12"},
      {R"({"x":{)", TOKEN, "EOF while parsing an object at line 1 column 6"},
      {R"({"x":{"a":1,)", TOKEN, "EOF while parsing an object at line 1 column 12"},
      {"[", TOKEN, "EOF while parsing a list at line 1 column 1"},
      {R"(["t")", TOKEN, "EOF while parsing a list at line 1 column 4"},
      {R"(["p",)", CHALLENGE, "EOF while parsing a value at line 1 column 5"},
      {R"({"x":[1)", TOKEN, "EOF while parsing a list at line 1 column 7"},
      {R"({"token":"t)", TOKEN, "EOF while parsing a string at line 1 column 11"},
      {R"({"tok)", TOKEN, "EOF while parsing a string at line 1 column 5"},
      {R"({"token":"\)", TOKEN, "EOF while parsing a string at line 1 column 11"},
      {R"({"token":"\u00e)", TOKEN, "EOF while parsing a string at line 1 column 15"},
      {R"({"token":"\ud83d)", TOKEN, "EOF while parsing a string at line 1 column 16"},
      {R"({"token":"\ud83d\)", TOKEN, "EOF while parsing a string at line 1 column 17"},
  };
  check(cases);
}

// Lines count from 1; the column counts the bytes read on the fault's line, the last one
// included, so a fault found on reading a line feed sits at column 0 of the next line.
TEST(JsonReader, PositionsAcrossLines) {
  const Rejected cases[] = {
      {"{\n  \"payload\": \"p\"\n}", CHALLENGE, "missing field `challengeId` at line 3 column 1"},
      {"{\n\"payload\":\"p\",\n\"payload\":\"q\"}", CHALLENGE,
       "duplicate field `payload` at line 3 column 9"},
      {"{\r\n\"x\":1,\r\n  \"payload\": 7}", CHALLENGE,
       "invalid type: integer `7`, expected a string at line 3 column 14"},
      {"{\"payload\":\"p\n\"}", CHALLENGE,
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"payload\":\"p\",\n", CHALLENGE, "EOF while parsing a value at line 2 column 0"},
      {"\n", CHALLENGE, "EOF while parsing a value at line 2 column 0"},
      {"{\"payload\":\"p\",\"challengeId\":\"c\"}\n\nx", CHALLENGE,
       "trailing characters at line 3 column 1"},
      {"[\"p\",\n\"c\",\n\"x\"]", CHALLENGE, "trailing characters at line 3 column 1"},
      {"{}\n\n", CHALLENGE, "missing field `payload` at line 1 column 2"},
      // Columns count bytes, not characters: "é" is two.
      {"{\"\xC3\xA9\":1, \"payload\":null}", CHALLENGE,
       "invalid type: null, expected a string at line 1 column 23"},
  };
  check(cases);
}

TEST(JsonReader, StringsAreFullyUnescaped) {
  const Accepted cases[] = {
      {R"(["\u00e9\u00E9"])", A, {"\xC3\xA9\xC3\xA9"}},
      {R"(["\u20ac"])", A, {"\xE2\x82\xAC"}},
      {R"(["\ud83d\ude00\uD83D\uDE00"])", A, {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
      {R"(["\udbff\udfff"])", A, {"\xF4\x8F\xBF\xBF"}},
      {R"(["line\nfeed"])", A, {"line\nfeed"}},
      {R"(["\"\\\/\b\f\n\r\t"])", A, {"\"\\/\b\f\n\r\t"}},
      {R"(["\u0000a\u001f"])", A, {std::string("\0a\x1f", 3)}},
      {"[\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"]", A, {"\xC3\xA9\xF0\x9F\x98\x80\x7F"}},
      {R"({"a":"x\"y","b":"\ud83d\ude00"})", A, {"x\"y"}},
  };
  check(cases);
}

TEST(JsonReader, StringFaults) {
  const Rejected cases[] = {
      {R"(["\udc00"])", A, "invalid unicode code point at line 1 column 8"},
      {R"(["\ud800"])", A, "unexpected end of hex escape at line 1 column 9"},
      {R"(["\ud800\n"])", A, "unexpected end of hex escape at line 1 column 10"},
      {R"(["\ud800\u0041"])", A, "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\ud800\ud800"])", A, "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\ud800\ue000"])", A, "lone leading surrogate in hex escape at line 1 column 14"},
      {R"(["\x"])", A, "invalid escape at line 1 column 4"},
      {R"(["\u12g4"])", A, "invalid escape at line 1 column 7"},
      {"[\"a\tb\"]", A,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"[\"\x01\"]", A,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"\0\"]"sv, A,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // Invalid UTF-8 is found once the string has been read.
      {"[\"\xFF\"]", A, "invalid unicode code point at line 1 column 4"},
      {"[\"a\xC3\"]", A, "invalid unicode code point at line 1 column 5"},
      {"[\"\xC0\xAF\"]", A, "invalid unicode code point at line 1 column 5"},
      {"[\"\xED\xA0\x80\"]", A, "invalid unicode code point at line 1 column 6"},
      {"[\"\xF4\x90\x80\x80\"]", A, "invalid unicode code point at line 1 column 7"},
      // Skipped members and keys are held to the same rules.
      {"{\"x\":\"\xFF\",\"a\":\"v\"}", A, "invalid unicode code point at line 1 column 8"},
      {"{\"\xFF\":1,\"a\":\"v\"}", A, "invalid unicode code point at line 1 column 4"},
      {R"({"x":"\udc00","a":"v"})", A, "invalid unicode code point at line 1 column 12"},
      {R"({"x":["\q"],"a":"v"})", A, "invalid escape at line 1 column 9"},
  };
  check(cases);
}

TEST(JsonReader, SkippedNumbersFollowTheGrammar) {
  const Accepted accepted[] = {
      {R"({"a":"v","x":[0,-0,12,-12,0.5,-0.0e-0,1E+2,1e2,7.25e-300,1e999999999999999999]})",
       A,
       {"v"}},
  };
  check(accepted);
  const Rejected rejected[] = {
      {R"({"x":01})", A, "invalid number at line 1 column 7"},
      {R"({"x":-01})", A, "invalid number at line 1 column 8"},
      {R"({"x":-})", A, "invalid number at line 1 column 7"},
      {R"({"x":-a})", A, "invalid number at line 1 column 7"},
      {R"({"x":1.})", A, "invalid number at line 1 column 8"},
      {R"({"x":1.e5})", A, "invalid number at line 1 column 8"},
      {R"({"x":1e})", A, "invalid number at line 1 column 8"},
      {R"({"x":1.5e+})", A, "invalid number at line 1 column 11"},
      {R"({"x":.5})", A, "expected value at line 1 column 6"},
      {R"({"x":+1})", A, "expected value at line 1 column 6"},
      {R"({"x":1x})", A, "expected `,` or `}` at line 1 column 7"},
  };
  check(rejected);
}

TEST(JsonReader, NestingIsCappedNotRecursedWithoutBound) {
  const auto nested = [](std::string_view open, std::string_view close, int depth) {
    std::string text = R"({"a":"v","x":)";
    for (int k = 0; k < depth; ++k) text += open;
    text += '0';
    for (int k = 0; k < depth; ++k) text += close;
    return text + "}";
  };
  // The record itself is the first of 128 levels.
  const std::string deepest_arrays = nested("[", "]", 127);
  const std::string deepest_objects = nested(R"({"k":)", "}", 127);
  const Accepted accepted[] = {{deepest_arrays, A, {"v"}}, {deepest_objects, A, {"v"}}};
  check(accepted);

  // Far past the cap too, closed or not: an error, never a crash.
  const std::string arrays = nested("[", "]", 128);
  const std::string objects = nested(R"({"k":)", "}", 128);
  const std::string mixed = nested(R"({"k":[)", "]}", 100'000);
  std::string unclosed = R"({"x":)";
  for (int k = 0; k < 1'000'000; ++k) unclosed += R"({"k":)";
  const std::string unclosed_arrays(1'000'000, '[');
  const Rejected rejected[] = {
      {arrays, A, "recursion limit exceeded at line 1 column 141"},
      {objects, A, "recursion limit exceeded at line 1 column 649"},
      {mixed, A, "recursion limit exceeded at line 1 column 397"},
      {unclosed, A, "recursion limit exceeded at line 1 column 641"},
      {unclosed_arrays, A, "invalid type: sequence, expected a string at line 1 column 1"},
  };
  check(rejected);
}

TEST(JsonWriter, StringLiteralEscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view text;
    std::string_view literal;
  };
  const Case cases[] = {
      {"", R"("")"},
      {R"(a"b\c/d)", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\0\x01\x1f\x1b"sv, R"("\u0000\u0001\u001f\u001b")"},
      {"\x7F \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8",
       "\"\x7F \xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.text), c.literal);
}

TEST(JsonWriter, ObjectIsCompactInInsertionOrder) {
  EXPECT_EQ(JsonObjectWriter().finish(), "{}");
  EXPECT_EQ(JsonObjectWriter()
                .string("a", "x")
                .number("n", 5)
                .boolean("b", true)
                .null("z")
                .boolean("f", false)
                .number("max", std::numeric_limits<std::uint64_t>::max())
                .string("q\"\n", "")
                .finish(),
            R"({"a":"x","n":5,"b":true,"z":null,"f":false,"max":18446744073709551615,"q\"\n":""})");
  EXPECT_EQ(JsonObjectWriter()
                .string("appVersion", "0.1.10")
                .string("provider", "software")
                .string("publicKeyX", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU")
                .string("publicKeyY", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0")
                .finish(),
            R"({"appVersion":"0.1.10","provider":"software",)"
            R"("publicKeyX":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
            R"("publicKeyY":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
}

TEST(JsonWriter, WrittenStringsReadBackUnchanged) {
  const std::string_view values[] = {
      "",
      R"(quote " backslash \ slash / "\u00e9" \n)",
      "\0\x01\b\f\n\r\t\x1f\x7F"sv,
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8 \xEF\xBF\xBF",
      "}],{[\":",
  };
  for (const auto payload : values) {
    for (const auto id : values) {
      const std::string body = JsonObjectWriter()
                                   .string("challengeId", id)
                                   .boolean("flag", false)
                                   .string("payload", payload)
                                   .finish();
      const auto record = read_string_record(body, CHALLENGE.fields, CHALLENGE.name);
      ASSERT_TRUE(record) << body << "\n" << record.error().description;
      EXPECT_EQ(*record, (Strings{std::string(payload), std::string(id)})) << body;
      // A second, independent reader agrees on what was written.
      const auto parsed = nlohmann::json::parse(body);
      EXPECT_EQ(parsed.at("payload").get<std::string>(), payload) << body;
      EXPECT_EQ(parsed.at("challengeId").get<std::string>(), id) << body;
    }
  }
}

}  // namespace
}  // namespace corvantis
