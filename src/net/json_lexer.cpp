/*
 * Moves one cursor, i_, over a borrowed text and checks JSON tokens as it goes, for derived
 * readers that decide what to do with them. skip_space only looks at a byte; enter and leave
 * consume brackets and keep the depth in step, and next_in handles the separators between them. A
 * failed check writes its message and position to error_ and returns false or Step::fault. A later
 * fault would overwrite that message, so a reader has to stop at the first one. The text must
 * outlive the lexer.
 */
#include "net/json_lexer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "net/hex.h"
#include "net/utf8.h"

namespace corvantis::json_detail {
namespace {

// Shortest round-trip digits, written as a plain decimal with at least one fractional digit
// when the magnitude is moderate and as d.ddde±x otherwise, e.g. 1.5, 100000.0, 1e300, 1.5e-7.
std::string format_double(double value) {
  // Negative zero compares equal to zero, so its sign has to come from the sign bit.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double;
  // 64 bytes is ample for that, so the error code is not checked.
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
  // Gathers the digits without the point: 1.5e-07 leaves "15" here and -7 in exponent.
  for (; scientific[i] != 'e'; ++i) {
    if (scientific[i] != '.') digits += scientific[i];
  }
  int exponent = 0;
  const char* exponent_begin = scientific.data() + i + 1;
  // from_chars accepts a minus sign but not a plus.
  if (*exponent_begin == '+') ++exponent_begin;
  (void)std::from_chars(exponent_begin, scientific.data() + scientific.size(), exponent);

  const int length = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits[0, point) before the decimal point
  // Whole numbers are padded with zeros: 1e+05 has one digit and point 6, giving 100000.0. At
  // 1e+16 point is 17, so the exponent form is used.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: "15" with point 1 gives 1.5.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Zeros go between the point and the digits: 1.5e-04 has point -3 and gives 0.00015. From
    // 1.5e-06 down, point is -5 or less and the exponent form takes over.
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
  // Counts places from the decimal point: 123.4 has point 3 and first 0, giving 2; 0.05 has point
  // 1 and first 3, giving -2.
  const long exponent =
      first < point ? static_cast<long>(point - first) - 1 : -static_cast<long>(first - point);
  // Without an exponent mark this lies past the end, so the tests below fail and written stays 0.
  std::size_t i = exponent_mark + 1;
  const bool negative = i < number.size() && number[i] == '-';
  if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
  long written = 0;
  // Capped so that a long run of exponent digits cannot overflow, even where long has 32 bits.
  for (; i < number.size(); ++i) written = std::min(written * 10 + (number[i] - '0'), 1L << 20);
  return exponent + (negative ? -written : written);
}

}  // namespace

bool Lexer::fail_at(std::size_t end, std::string_view what) {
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

std::optional<char> Lexer::skip_space() {
  while (i_ < in_.size() && is_space(in_[i_])) ++i_;
  if (i_ == in_.size()) return std::nullopt;
  return in_[i_];
}

Lexer::Step Lexer::next_in(char close, bool first) {
  const bool object = close == '}';
  auto c = skip_space();
  if (!c) {
    (void)fail_looked(object ? "EOF while parsing an object" : "EOF while parsing a list");
    return Step::fault;
  }
  // Tested before the comma, which covers both an empty container and the end after the last item.
  if (*c == close) return Step::end;
  if (first) return Step::item;
  if (*c != ',') {
    (void)fail_looked(object ? "expected `,` or `}`" : "expected `,` or `]`");
    return Step::fault;
  }
  ++i_;
  c = skip_space();
  if (!c) {
    (void)fail_looked("EOF while parsing a value");
    return Step::fault;
  }
  if (*c == close) {
    (void)fail_looked("trailing comma");
    return Step::fault;
  }
  return Step::item;
}

bool Lexer::enter() {
  // The limit is checked before the bracket is consumed, so the fault points at it. Depth 128 is
  // allowed and the 129th open bracket is refused.
  if (++depth_ > MAX_DEPTH) return fail_looked("recursion limit exceeded");
  ++i_;
  return true;
}

bool Lexer::expect_colon() {
  const auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing an object");
  if (*c != ':') return fail_looked("expected `:`");
  ++i_;
  return true;
}

bool Lexer::read_string(std::string& out) {
  out.clear();
  while (true) {
    const std::size_t start = i_;
    // Copies plain bytes in runs, stopping at a quote, a backslash or a control byte. The cast
    // matters where char is signed: UTF-8 bytes from 0x80 up would be negative and look like
    // control bytes.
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

bool Lexer::read_escape(std::string& out) {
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
  // A low surrogate is valid only as the second half of a pair, which is consumed below.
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

bool Lexer::read_hex4(std::uint32_t& value) {
  // i_ never exceeds the size, so the subtraction cannot wrap. Moving to the end places the fault
  // there.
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

// The byte after the word is not examined: in nullx the x is left for the caller's next check to
// refuse.
bool Lexer::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (i_ == in_.size()) return fail("EOF while parsing a value");
    if (in_[i_++] != expected) return fail("expected ident");
  }
  return true;
}

// The caller must have seen a minus or a digit at i_. Faults use fail when the bad byte is
// consumed and fail_looked when it is not, so both point at it.
bool Lexer::read_number(std::string* description) {
  const std::size_t start = i_;
  const bool negative = in_[i_] == '-';
  if (negative) ++i_;
  if (i_ == in_.size()) return fail("EOF while parsing a value");
  const char first = in_[i_++];
  if (first == '0') {
    // A leading zero must stand alone, so 01 is refused at its second digit.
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
    // An exponent makes the number floating even when its value is whole: 1e2 is described as
    // 100.0.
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
    // A negative magnitude may reach 2^63, one more than the positive int64 limit, hence value -
    // 1. The zero test prevents a wrap and sends -0 on to be described as -0.0. Integers too large
    // for this, such as 2^64, are also described as floating point.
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
    // 1e400 has leading exponent 400 and is a fault; 1e-400 has -400 and becomes a zero that keeps
    // its sign.
    if (leading_exponent(text) >= 0) return fail("number out of range");
    value = negative ? -0.0 : 0.0;
  }
  *description = "floating point `" + format_double(value) + "`";
  return true;
}

}  // namespace corvantis::json_detail
