#pragma once
// A general JSON reader: one value into a tree, for documents whose shape the caller checks rule
// by rule (the release feed). Same grammar, nesting cap and fault descriptions as net/json.h.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/json.h"

namespace corvantis {

struct JsonValue;
struct JsonMember;

using JsonArray = std::vector<JsonValue>;
// Members in document order, names unique: a repeated name keeps its first place and takes the
// last value given for it.
using JsonObject = std::vector<JsonMember>;

// A number as written in the document (checked against the grammar and against overflow).
struct JsonNumber {
  std::string text;
  bool operator==(const JsonNumber&) const = default;
};

struct JsonValue {
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> data;

  const std::string* as_string() const { return std::get_if<std::string>(&data); }
  const JsonArray* as_array() const { return std::get_if<JsonArray>(&data); }
  const JsonObject* as_object() const { return std::get_if<JsonObject>(&data); }
  // The value of the member `name` of an object; null when this is no object or has no such member.
  const JsonValue* member(std::string_view name) const;

  bool operator==(const JsonValue&) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

// Reads `text` as one JSON value followed only by whitespace. Strings are fully unescaped
// (UTF-8); a fault is described as by read_string_record, " at line L column C" included.
std::expected<JsonValue, JsonError> parse_json_value(std::string_view text);

}  // namespace corvantis
