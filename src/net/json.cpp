#include "net/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>

#include "net/hex.h"
#include "net/utf8.h"

namespace corvantis {
namespace {

// Deep enough for any answer the service sends, shallow enough that the recursive skip of
// unknown members cannot exhaust the stack.
constexpr int MAX_DEPTH = 128;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A string quoted for a description, its invisible ASCII characters escaped so the description
// stays on one readable line.
std::string quoted_for_description(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += HEX_DIGITS[byte >> 4];
          out += HEX_DIGITS[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  return out + '"';
}

// Shortest round-trip digits, written as a plain decimal with at least one fractional digit
// when the magnitude is moderate and as d.ddde±x otherwise, e.g. 1.5, 100000.0, 1e300, 1.5e-7.
std::string format_double(double value) {
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  std::string out;
  std::string digits;
  std::size_t i = 0;
  if (scientific[i] == '-') {
    out += '-';
    ++i;
  }
  for (; scientific[i] != 'e'; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  int exponent = 0;
  const char* exponent_begin = scientific.data() + i + 1;
  if (*exponent_begin == '+') ++exponent_begin;
  (void)std::from_chars(exponent_begin, scientific.data() + scientific.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits[0, point) before the decimal point
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(point - 1);
  }
  return out;
}

// Decimal exponent of the leading significant digit of a JSON number that is not zero:
// from_chars reports overflow and underflow alike, and only overflow is a fault.
long leading_exponent(std::string_view number) {
  const std::size_t begin = number[0] == '-' ? 1 : 0;
  const std::size_t exponent_mark = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(begin, exponent_mark - begin);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = std::min(mantissa.find_first_not_of("0."), mantissa.size());
  const long exponent =
      first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
  std::size_t i = exponent_mark + 1;
  const bool negative = i < number.size() && number[i] == '-';
  if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
  long written = 0;
  for (; i < number.size(); ++i) written = std::min(written * 10 + (number[i] - '0'), 1L << 20);
  return exponent + (negative ? -written : written);
}

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool read_record(std::span<const std::string_view> fields, std::string_view record_name,
                   std::vector<std::string>& out);

  JsonError error() const { return {error_}; }

 private:
  // Faults are placed after the bytes consumed so far, or after the byte just looked at.
  bool fail(std::string_view what) { return fail_at(i_, what); }
  bool fail_looked(std::string_view what) { return fail_at(std::min(i_ + 1, in_.size()), what); }
  bool fail_at(std::size_t end, std::string_view what);

  std::optional<char> skip_space();
  bool enter();
  bool expect_colon();

  bool read_object(std::span<const std::string_view> fields, std::vector<std::string>& out);
  bool read_array(std::span<const std::string_view> fields, std::string_view record_name,
                  std::vector<std::string>& out);
  bool read_string_value(std::string& out);
  bool read_string(std::string& out);
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& value);
  bool read_ident(std::string_view rest);
  bool read_number(std::string* description);
  bool describe_value(std::string& description);
  bool invalid_type(std::string_view expected);

  bool skip_value();
  bool skip_array();
  bool skip_object();

  std::string_view in_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string scratch_;
  std::string error_;
};

bool Reader::fail_at(std::size_t end, std::string_view what) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t k = 0; k < end; ++k) {
    if (in_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  error_ =
      std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  return false;
}

std::optional<char> Reader::skip_space() {
  while (i_ < in_.size() && is_space(in_[i_])) ++i_;
  if (i_ == in_.size()) return std::nullopt;
  return in_[i_];
}

// Called with the opening bracket looked at, not yet consumed.
bool Reader::enter() {
  if (++depth_ > MAX_DEPTH) return fail_looked("recursion limit exceeded");
  ++i_;
  return true;
}

bool Reader::expect_colon() {
  const auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing an object");
  if (*c != ':') return fail_looked("expected `:`");
  ++i_;
  return true;
}

bool Reader::read_record(std::span<const std::string_view> fields, std::string_view record_name,
                         std::vector<std::string>& out) {
  const auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing a value");
  out.assign(fields.size(), std::string());
  if (*c == '{') {
    if (!enter() || !read_object(fields, out)) return false;
  } else if (*c == '[') {
    if (!enter() || !read_array(fields, record_name, out)) return false;
  } else {
    return invalid_type("struct " + std::string(record_name));
  }
  if (skip_space()) return fail_looked("trailing characters");
  return true;
}

bool Reader::read_object(std::span<const std::string_view> fields, std::vector<std::string>& out) {
  std::vector<bool> found(fields.size(), false);
  std::string key;
  for (bool first = true;; first = false) {
    auto c = skip_space();
    if (!c) return fail_looked("EOF while parsing an object");
    if (*c == '}') break;
    if (!first) {
      if (*c != ',') return fail_looked("expected `,` or `}`");
      ++i_;
      c = skip_space();
      if (!c) return fail_looked("EOF while parsing a value");
      if (*c == '}') return fail_looked("trailing comma");
    }
    if (*c != '"') return fail_looked("key must be a string");
    ++i_;
    if (!read_string(key)) return false;
    const auto known = std::find(fields.begin(), fields.end(), key);
    if (known == fields.end()) {
      if (!expect_colon() || !skip_value()) return false;
      continue;
    }
    const auto index = static_cast<std::size_t>(known - fields.begin());
    if (found[index]) return fail("duplicate field `" + key + "`");
    found[index] = true;
    if (!expect_colon() || !read_string_value(out[index])) return false;
  }
  ++i_;
  --depth_;
  // Only now is every member known; the description points at the closing brace.
  for (std::size_t k = 0; k < fields.size(); ++k) {
    if (!found[k]) return fail("missing field `" + std::string(fields[k]) + "`");
  }
  return true;
}

bool Reader::read_array(std::span<const std::string_view> fields, std::string_view record_name,
                        std::vector<std::string>& out) {
  for (std::size_t k = 0; k < fields.size(); ++k) {
    auto c = skip_space();
    if (!c) return fail_looked("EOF while parsing a list");
    if (*c == ']') {
      ++i_;
      return fail("invalid length " + std::to_string(k) + ", expected struct " +
                  std::string(record_name) + " with " + std::to_string(fields.size()) +
                  (fields.size() == 1 ? " element" : " elements"));
    }
    if (k > 0) {
      if (*c != ',') return fail_looked("expected `,` or `]`");
      ++i_;
      c = skip_space();
      if (!c) return fail_looked("EOF while parsing a value");
      if (*c == ']') return fail_looked("trailing comma");
    }
    if (!read_string_value(out[k])) return false;
  }
  const auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing a list");
  if (*c == ']') {
    ++i_;
    --depth_;
    return true;
  }
  if (*c == ',') {
    ++i_;
    if (skip_space() == ']') return fail_looked("trailing comma");
  }
  // An element beyond the record: the description points at its first byte.
  return fail_looked("trailing characters");
}

bool Reader::read_string_value(std::string& out) {
  const auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing a value");
  if (*c != '"') return invalid_type("a string");
  ++i_;
  return read_string(out);
}

// Called after the opening quote.
bool Reader::read_string(std::string& out) {
  out.clear();
  while (true) {
    const std::size_t start = i_;
    while (i_ < in_.size() && in_[i_] != '"' && in_[i_] != '\\' &&
           static_cast<unsigned char>(in_[i_]) >= 0x20) {
      ++i_;
    }
    out.append(in_.substr(start, i_ - start));
    if (i_ == in_.size()) return fail("EOF while parsing a string");
    const char c = in_[i_++];
    if (c == '"') break;
    if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (!read_escape(out)) return false;
  }
  // Escapes only ever add whole, valid sequences, so checking the result checks the raw bytes.
  if (!is_valid_utf8(out)) return fail("invalid unicode code point");
  return true;
}

bool Reader::read_escape(std::string& out) {
  if (i_ == in_.size()) return fail("EOF while parsing a string");
  switch (in_[i_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail("invalid escape");
  }
  std::uint32_t cp = 0;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // Outside the basic plane a character is a pair of escapes, high then low.
    for (const char expected : {'\\', 'u'}) {
      if (i_ == in_.size()) return fail("EOF while parsing a string");
      if (in_[i_++] != expected) return fail("unexpected end of hex escape");
    }
    std::uint32_t low = 0;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

bool Reader::read_hex4(std::uint32_t& value) {
  if (in_.size() - i_ < 4) {
    i_ = in_.size();
    return fail("EOF while parsing a string");
  }
  value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(in_[i_++]);
    if (digit < 0) return fail("invalid escape");
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

// Called after the first letter of null, true or false.
bool Reader::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (i_ == in_.size()) return fail("EOF while parsing a value");
    if (in_[i_++] != expected) return fail("expected ident");
  }
  return true;
}

// Checks the number at i_ against the JSON grammar and, when asked, describes its value.
bool Reader::read_number(std::string* description) {
  const std::size_t start = i_;
  const bool negative = in_[i_] == '-';
  if (negative) ++i_;
  if (i_ == in_.size()) return fail("EOF while parsing a value");
  const char first = in_[i_++];
  if (first == '0') {
    if (i_ < in_.size() && is_digit(in_[i_])) return fail_looked("invalid number");
  } else if (is_digit(first)) {
    while (i_ < in_.size() && is_digit(in_[i_])) ++i_;
  } else {
    return fail("invalid number");
  }
  bool integral = true;
  if (i_ < in_.size() && in_[i_] == '.') {
    integral = false;
    ++i_;
    if (i_ == in_.size()) return fail("EOF while parsing a value");
    if (!is_digit(in_[i_])) return fail_looked("invalid number");
    while (i_ < in_.size() && is_digit(in_[i_])) ++i_;
  }
  if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
    integral = false;
    ++i_;
    if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
    if (i_ == in_.size()) return fail("EOF while parsing a value");
    if (!is_digit(in_[i_++])) return fail("invalid number");
    while (i_ < in_.size() && is_digit(in_[i_])) ++i_;
  }
  if (description == nullptr) return true;

  const std::string_view text = in_.substr(start, i_ - start);
  if (integral) {
    const std::string_view magnitude = text.substr(negative ? 1 : 0);
    std::uint64_t value = 0;
    const auto [end, ec] =
        std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
    const bool fits =
        ec == std::errc{} &&
        (!negative ||
         (value != 0 && value - 1 <= std::uint64_t{std::numeric_limits<std::int64_t>::max()}));
    if (fits) {
      *description = "integer `" + std::string(text) + "`";
      return true;
    }
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (leading_exponent(text) >= 0) return fail("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  *description = "floating point `" + format_double(value) + "`";
  return true;
}

// Reads the value at i_ (not a string's or container's contents) to name it in a description.
bool Reader::describe_value(std::string& description) {
  switch (in_[i_]) {
    case 'n':
      ++i_;
      description = "null";
      return read_ident("ull");
    case 't':
      ++i_;
      description = "boolean `true`";
      return read_ident("rue");
    case 'f':
      ++i_;
      description = "boolean `false`";
      return read_ident("alse");
    case '"':
      ++i_;
      if (!read_string(scratch_)) return false;
      description = "string " + quoted_for_description(scratch_);
      return true;
    case '[': description = "sequence"; return true;
    case '{': description = "map"; return true;
    default:
      if (in_[i_] == '-' || is_digit(in_[i_])) return read_number(&description);
      return fail_looked("expected value");
  }
}

// Called with a value other than the expected one at i_.
bool Reader::invalid_type(std::string_view expected) {
  std::string description;
  if (!describe_value(description)) return false;
  return fail("invalid type: " + description + ", expected " + std::string(expected));
}

bool Reader::skip_value() {
  const auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing a value");
  switch (*c) {
    case 'n': ++i_; return read_ident("ull");
    case 't': ++i_; return read_ident("rue");
    case 'f': ++i_; return read_ident("alse");
    case '"': ++i_; return read_string(scratch_);
    case '[': return enter() && skip_array();
    case '{': return enter() && skip_object();
    default:
      if (*c == '-' || is_digit(*c)) return read_number(nullptr);
      return fail_looked("expected value");
  }
}

bool Reader::skip_array() {
  auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing a list");
  if (*c != ']') {
    while (true) {
      if (!skip_value()) return false;
      c = skip_space();
      if (!c) return fail_looked("EOF while parsing a list");
      if (*c == ']') break;
      if (*c != ',') return fail_looked("expected `,` or `]`");
      ++i_;
    }
  }
  ++i_;
  --depth_;
  return true;
}

bool Reader::skip_object() {
  auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing an object");
  if (*c != '}') {
    while (true) {
      if (*c != '"') return fail_looked("key must be a string");
      ++i_;
      if (!read_string(scratch_) || !expect_colon() || !skip_value()) return false;
      c = skip_space();
      if (!c) return fail_looked("EOF while parsing an object");
      if (*c == '}') break;
      if (*c != ',') return fail_looked("expected `,` or `}`");
      ++i_;
      c = skip_space();
      if (!c) return fail_looked("EOF while parsing an object");
    }
  }
  ++i_;
  --depth_;
  return true;
}

void append_string_literal(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX_DIGITS[byte >> 4];
          out += HEX_DIGITS[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::expected<std::vector<std::string>, JsonError> read_string_record(
    std::string_view text, std::span<const std::string_view> fields, std::string_view record_name) {
  Reader reader(text);
  std::vector<std::string> out;
  if (!reader.read_record(fields, record_name, out)) return std::unexpected(reader.error());
  return out;
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string_literal(out, text);
  return out;
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view name, std::string_view value) {
  member(name);
  append_string_literal(out_, value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::number(std::string_view name, std::uint64_t value) {
  member(name);
  out_ += std::to_string(value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool value) {
  member(name);
  out_ += value ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view name) {
  member(name);
  out_ += "null";
  return *this;
}

std::string JsonObjectWriter::finish() {
  out_ += '}';
  std::string done = std::move(out_);
  out_ = "{";
  return done;
}

void JsonObjectWriter::member(std::string_view name) {
  if (out_.size() > 1) out_ += ',';
  append_string_literal(out_, name);
  out_ += ':';
}

}  // namespace corvantis
