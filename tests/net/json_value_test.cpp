#include "net/json_value.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "net/json.h"

namespace corvantis {
namespace {

using namespace std::string_view_literals;

JsonValue string(std::string text) { return JsonValue{std::move(text)}; }
JsonValue number(std::string text) { return JsonValue{JsonNumber{std::move(text)}}; }
JsonValue array(JsonArray elements) { return JsonValue{std::move(elements)}; }
JsonValue object(JsonObject members) { return JsonValue{std::move(members)}; }

TEST(JsonValue, ReadsEveryKindIntoATree) {
  const auto parsed = parse_json_value(
      R"( {"s":"a\u00e9\ud83d\ude00\n","n":[0,-1.5e3,12345678901234567890123],"t":true,"f":false,)"
      R"("z":null,"o":{"e":{},"a":[]}} )");
  ASSERT_TRUE(parsed) << parsed.error().description;
  const JsonValue expected = object({
      {"s", string("a\xC3\xA9\xF0\x9F\x98\x80\n")},
      {"n", array({number("0"), number("-1.5e3"), number("12345678901234567890123")})},
      {"t", JsonValue{true}},
      {"f", JsonValue{false}},
      {"z", JsonValue{nullptr}},
      {"o", object({{"e", object({})}, {"a", array({})}})},
  });
  EXPECT_EQ(*parsed, expected);
  EXPECT_EQ(*parsed->member("s")->as_string(), "a\xC3\xA9\xF0\x9F\x98\x80\n");
  EXPECT_EQ(parsed->member("n")->as_array()->size(), 3u);
  EXPECT_EQ(parsed->member("missing"), nullptr);
  EXPECT_EQ(parsed->member("s")->member("s"), nullptr);  // not an object
  EXPECT_EQ(parsed->member("n")->as_string(), nullptr);

  for (const auto& [text, value] : std::array<std::pair<std::string_view, JsonValue>, 4>{
           {{"\"x\"", string("x")},
            {" 7 ", number("7")},
            {"null", JsonValue{nullptr}},
            {"[[[]]]", array({array({array({})})})}}}) {
    const auto scalar = parse_json_value(text);
    ASSERT_TRUE(scalar) << text;
    EXPECT_EQ(*scalar, value) << text;
  }
}

TEST(JsonValue, ARepeatedNameKeepsItsPlaceAndTakesTheLastValue) {
  const auto parsed = parse_json_value(R"({"a":1,"b":2,"a":{"x":3},"c":4,"b":null})");
  ASSERT_TRUE(parsed) << parsed.error().description;
  EXPECT_EQ(
      *parsed,
      object({{"a", object({{"x", number("3")}})}, {"b", JsonValue{nullptr}}, {"c", number("4")}}));
}

// The grammar, the faults and their places are the record reader's: for inputs that fail before
// any member's type matters, both say exactly the same.
TEST(JsonValue, FaultsAreWordedAndPlacedAsByTheRecordReader) {
  constexpr std::string_view FIELDS[] = {"zz"};
  const std::string_view inputs[] = {
      "",
      " \r\n\t",
      "x",
      "\xEF\xBB\xBF{}",
      R"({"zz":"x"} x)",
      R"({"zz":"x"}{})",
      R"({"zz")",
      R"({"zz":)",
      R"({"x":[1,)",
      R"({"x":-)",
      R"({"x":1.)",
      R"({"x":1e+)",
      R"({"x":fals)",
      R"({"x":nul)",
      R"({"x":tru )",
      "{",
      R"({"x":{)",
      R"({"x":[1)",
      R"({"x":"t)",
      R"({"tok)",
      R"({"x":"\)",
      R"({"x":"\u00e)",
      R"({"x":"\ud83d)",
      R"({"x":"\ud83d\)",
      R"({"x":"\udc00"})",
      R"({"x":"\ud800"})",
      R"({"x":"\ud800\u0041"})",
      R"({"x":"\x"})",
      R"({"x":"\u12g4"})",
      "{\"x\":\"a\tb\"}",
      "{\"x\":\"\xFF\"}",
      "{\"\xFF\":1}",
      "{\"x\":\"\xED\xA0\x80\"}",
      R"({"x":01})",
      R"({"x":-01})",
      R"({"x":-a})",
      R"({"x":1.e5})",
      R"({"x":1e})",
      R"({"x":.5})",
      R"({"x":+1})",
      R"({"x":1x})",
      R"({"x" 1})",
      R"({1:2})",
      R"({"x":1 "y":2})",
      R"({"x":[1 2]})",
      R"({"x":[1,}]})",
      "{\n\"x\":\n[\n1\n,\n}",
      "{\"x\":\"a\nb\"}",
  };
  for (const auto input : inputs) {
    const auto value = parse_json_value(input);
    const auto record = read_string_record(input, FIELDS, "R");
    ASSERT_FALSE(value) << input;
    ASSERT_FALSE(record) << input;
    EXPECT_EQ(value.error().description, record.error().description) << input;
  }
}

TEST(JsonValue, FaultsOfItsOwn) {
  struct Case {
    std::string_view input;
    std::string_view description;
  };
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,\n  ]", "trailing comma at line 2 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1] [2]", "trailing characters at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"({"x":{"a":1,)", "EOF while parsing a value at line 1 column 12"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
  };
  for (const auto& c : cases) {
    const auto value = parse_json_value(c.input);
    ASSERT_FALSE(value) << c.input;
    EXPECT_EQ(value.error().description, c.description) << c.input;
  }
  // Tiny magnitudes are no fault: they read as zero, as a double would.
  EXPECT_TRUE(parse_json_value("[1e-400, -0.0, 1.7976931348623157e308]"));
}

TEST(JsonValue, NestingIsCapped) {
  const auto nested = [](int depth) {
    std::string text;
    for (int k = 0; k < depth; ++k) text += k % 2 == 0 ? "[" : R"({"k":)";
    text += "0";
    for (int k = depth - 1; k >= 0; --k) text += k % 2 == 0 ? "]" : "}";
    return text;
  };
  EXPECT_TRUE(parse_json_value(nested(128)));
  const auto too_deep = parse_json_value(nested(129));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(
      too_deep.error().description.starts_with("recursion limit exceeded at line 1 column "))
      << too_deep.error().description;
  const auto unclosed = parse_json_value(std::string(1'000'000, '['));
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().description, "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace corvantis
