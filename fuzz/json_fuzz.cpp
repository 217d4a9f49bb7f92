// Feeds arbitrary bytes to the JSON record reader and checks it against a second JSON parser:
// whatever the reader accepts, that parser reads the same way; whatever that parser accepts,
// the reader refuses only for the record's shape. With no field to take, the reader skips every
// member and must agree with that parser exactly, short of the nesting cap. Read strings and
// the input itself must also survive the writer and come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/json.h"
#include "net/utf8.h"

namespace {

using corvantis::read_string_record;

struct Record {
  std::span<const std::string_view> fields;
  std::string_view name;
};

constexpr std::string_view CHALLENGE_FIELDS[] = {"payload", "challengeId"};
constexpr std::string_view TOKEN_FIELDS[] = {"token"};
constexpr Record RECORDS[] = {{CHALLENGE_FIELDS, "ChallengeResponse"},
                              {TOKEN_FIELDS, "TokenResponse"}};

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// " at line L column C" with L no further than the input's lines reach.
void check_position(std::string_view input, std::string_view description) {
  const auto at = description.rfind(" at line ");
  const auto column = description.rfind(" column ");
  if (at == std::string_view::npos || column == std::string_view::npos || column < at) {
    fail("description without a position", description);
  }
  const std::size_t line = std::stoul(std::string(description.substr(at + 9, column - at - 9)));
  std::size_t lines = 1;
  for (const char c : input) lines += c == '\n' ? 1 : 0;
  if (line < 1 || line > lines) fail("position past the input", description);
}

void check_round_trip(const Record& record, const std::vector<std::string>& values) {
  corvantis::JsonObjectWriter writer;
  for (std::size_t k = values.size(); k-- > 0;) writer.string(record.fields[k], values[k]);
  const std::string body = writer.null("extra").finish();
  const auto again = read_string_record(body, record.fields, record.name);
  if (!again || *again != values) fail("written record does not read back", body);
}

// The other parser's reading, or nothing where its verdict cannot be compared.
std::optional<nlohmann::json> parse_other(std::string_view text) {
  const auto invalid = nlohmann::json(nlohmann::json::value_t::discarded);
  // It skips a leading byte order mark and ends its input at a NUL byte; JSON allows neither,
  // so such a text is invalid whatever follows.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return invalid;
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    // It refuses numbers too large for a double, which the reader skips as grammatical.
    if (std::string_view(error.what()).find("number overflow") != std::string_view::npos) {
      return std::nullopt;
    }
    return invalid;
  }
}

void check_skipping(std::string_view text) {
  const auto other = parse_other(text);
  const auto result = read_string_record(text, {}, "Nothing");
  if (!result) check_position(text, result.error().description);
  if (!other) return;
  const bool valid = other->is_object() || (other->is_array() && other->empty());
  if (result && !valid) fail("skipped what the other parser refuses", text);
  if (!result) {
    if (valid && !result.error().description.starts_with("recursion limit exceeded")) {
      fail("refused what the other parser accepts", result.error().description);
    }
  }
}

void check_record(std::string_view input, const std::optional<nlohmann::json>& compared,
                  const Record& record) {
  const auto result = read_string_record(input, record.fields, record.name);
  if (!result) {
    check_position(input, result.error().description);
    if (!compared) return;
    // A document the other parser takes can only be refused for what it holds, an array's extra
    // elements included.
    const auto& description = result.error().description;
    if (!compared->is_discarded() &&
        !starts_with_any(description, {"missing field", "duplicate field", "invalid type",
                                       "invalid length", "recursion limit exceeded"}) &&
        !(compared->is_array() && description.starts_with("trailing characters"))) {
      fail("valid JSON refused as malformed", description);
    }
    return;
  }
  const auto& values = *result;
  if (values.size() != record.fields.size()) fail("wrong number of values", input);
  for (const auto& value : values) {
    if (!corvantis::is_valid_utf8(value)) fail("value is not UTF-8", value);
  }
  check_round_trip(record, values);
  if (!compared) return;
  const nlohmann::json& other = *compared;
  if (other.is_discarded()) fail("accepted what the other parser refuses", input);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const nlohmann::json* expected = nullptr;
    if (other.is_object()) {
      const auto it = other.find(std::string(record.fields[k]));
      if (it != other.end()) expected = &*it;
    } else if (other.is_array() && other.size() == values.size()) {
      expected = &other[k];
    }
    if (expected == nullptr || !expected->is_string() ||
        expected->get_ref<const std::string&>() != values[k]) {
      fail("value differs from the other parser's", input);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto other = parse_other(input);
  for (const auto& record : RECORDS) check_record(input, other, record);
  check_skipping(input);
  check_skipping(R"({"x":)" + std::string(input) + "}");

  if (corvantis::is_valid_utf8(input)) {
    const std::string body = "[" + corvantis::json_string_literal(input) + "]";
    const auto back = read_string_record(body, TOKEN_FIELDS, "TokenResponse");
    if (!back || (*back)[0] != input) fail("string literal does not read back", body);
  }
  return 0;
}
