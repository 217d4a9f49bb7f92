#pragma once
// A small JSON reader for records of required string members, and a compact writer.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis {

struct JsonError {
  // A short description followed by " at line L column C", e.g.
  // "missing field `payload` at line 1 column 24".
  std::string description;
};

// Reads `text` as one JSON value followed only by whitespace: either an object holding each of
// `fields` once as a string (other members, of any valid value, are ignored), or an array of
// exactly `fields.size()` strings taken in order. Returns the strings in the order of `fields`,
// fully unescaped (UTF-8). `record_name` names the record in descriptions of a wrong shape.
std::expected<std::vector<std::string>, JsonError> read_string_record(
    std::string_view text, std::span<const std::string_view> fields, std::string_view record_name);

// `text` as a JSON string literal, quotes included.
std::string json_string_literal(std::string_view text);

// Builds a compact JSON object with members in the order they are added.
class JsonObjectWriter {
 public:
  JsonObjectWriter& string(std::string_view name, std::string_view value);
  JsonObjectWriter& number(std::string_view name, std::uint64_t value);
  JsonObjectWriter& boolean(std::string_view name, bool value);
  JsonObjectWriter& null(std::string_view name);
  std::string finish();

 private:
  void member(std::string_view name);
  std::string out_ = "{";
};

}  // namespace corvantis
