/*
 * Reads a JSON text straight into one string per requested field, with no tree in between, and
 * writes string literals and flat objects. read_string_record runs one Reader over the text:
 * read_record picks the object or array path by the first byte, both fill the output slots through
 * read_string_value, and members nobody asked for go through skip_value, which still checks them.
 * The cursor i_, the depth and the error live in the Lexer base; a read that returns false has
 * already set the error, so callers return at once. JsonObjectWriter keeps an open object in out_
 * until finish closes it.
 */
#include "net/json.h"

#include <algorithm>

#include "net/json_lexer.h"

namespace corvantis {
namespace {

using json_detail::is_digit;

constexpr char HEX_DIGITS[] = "0123456789abcdef";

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

// Good for one text only, since nothing resets the inherited cursor, depth and error.
class Reader : public json_detail::Lexer {
 public:
  using Lexer::Lexer;

  bool read_record(std::span<const std::string_view> fields, std::string_view record_name,
                   std::vector<std::string>& out);

  JsonError json_error() const { return {error()}; }

 private:
  bool read_object(std::span<const std::string_view> fields, std::vector<std::string>& out);
  bool read_array(std::span<const std::string_view> fields, std::string_view record_name,
                  std::vector<std::string>& out);
  bool read_string_value(std::string& out);
  bool describe_value(std::string& description);
  bool invalid_type(std::string_view expected);

  bool skip_value();
  bool skip_array();
  bool skip_object();

  // Takes strings that are only checked or described; the next such read overwrites it.
  std::string scratch_;
};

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
  // The test is for presence, not value, so even a leftover NUL byte counts as trailing.
  if (skip_space()) return fail_looked("trailing characters");
  return true;
}

bool Reader::read_object(std::span<const std::string_view> fields, std::vector<std::string>& out) {
  // An empty string is a valid value, so whether a field was met is kept apart from its slot in
  // out.
  std::vector<bool> found(fields.size(), false);
  std::string key;
  for (bool first = true;; first = false) {
    const Step step = next_in('}', first);
    if (step == Step::fault) return false;
    if (step == Step::end) break;
    if (in_[i_] != '"') return fail_looked("key must be a string");
    ++i_;
    if (!read_string(key)) return false;
    const auto known = std::find(fields.begin(), fields.end(), key);
    if (known == fields.end()) {
      // An unknown member may be repeated, but its value must still be well formed.
      if (!expect_colon() || !skip_value()) return false;
      continue;
    }
    const auto index = static_cast<std::size_t>(known - fields.begin());
    // Checked before the colon is read, so the fault sits on the closing quote of the repeated
    // key: column 12 for {"a":"x","a":"y"}.
    if (found[index]) return fail("duplicate field `" + key + "`");
    found[index] = true;
    if (!expect_colon() || !read_string_value(out[index])) return false;
  }
  leave();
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
    // Here k is the number of elements already read: ["x"] for two fields gives "invalid length
    // 1". The bracket is consumed first so that the fault points at it. With no fields the loop is
    // skipped and [] is accepted.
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
    leave();
    return true;
  }
  // Stepping over the comma separates two faults. For two fields, ["a","b",] is a trailing comma,
  // while ["a","b","c"] reports trailing characters at column 10, where the third element starts.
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
  // A null is refused like any other type, so a field cannot be present and empty that way.
  if (*c != '"') return invalid_type("a string");
  ++i_;
  return read_string(out);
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
    // The bracket is not consumed, so invalid_type places its fault one byte earlier: column 5 for
    // {"a":[1]}.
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
  // A malformed value reports its own fault instead of a type mismatch: the input tru ends as an
  // EOF fault.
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
    // enter counts the bracket before the recursion starts, so MAX_DEPTH bounds the call depth
    // here too; the record's own bracket is already counted.
    case '[': return enter() && skip_array();
    case '{': return enter() && skip_object();
    default:
      // Without a description only the grammar is checked, so 1e999 passes in an ignored member
      // although describe_value would refuse it.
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
      // A closing bracket after this comma reaches skip_value, which refuses it with "expected
      // value".
      ++i_;
    }
  }
  leave();
  return true;
}

bool Reader::skip_object() {
  auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing an object");
  if (*c != '}') {
    while (true) {
      // This also refuses a trailing comma, because the loop comes back here with the closing
      // brace in c.
      if (*c != '"') return fail_looked("key must be a string");
      ++i_;
      // A nested value may overwrite scratch_, which is harmless because the key is not used
      // again.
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
  leave();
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
  if (!reader.read_record(fields, record_name, out)) return std::unexpected(reader.json_error());
  return out;
}

std::string json_string_literal(std::string_view text) {
  std::string out;
  // Exact when nothing needs escaping; the two extra bytes are the quotes.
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
  // A moved-from string holds an unspecified value, so it is emptied before the opening brace goes
  // back in. The writer can then build another object.
  out_.clear();  // (assigning "{" trips a false -Wrestrict in GCC 12 at -O3)
  out_.push_back('{');
  return done;
}

// Leaves out_ ending in a colon, so the caller must append exactly one value next. Names are not
// checked for repeats.
void JsonObjectWriter::member(std::string_view name) {
  // A length of one means out_ holds just the opening brace, so the first member gets no comma.
  if (out_.size() > 1) out_ += ',';
  append_string_literal(out_, name);
  out_ += ':';
}

}  // namespace corvantis
