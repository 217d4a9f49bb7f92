/*
 * Parses one JSON text into a tree of JsonValue by recursive descent. parse_json_value runs a
 * ValueReader: read_value switches on the first byte and calls read_array or read_object, which
 * call it back for each child. Containers are built in locals and moved into their node once the
 * closing bracket is reached. Nesting is bounded by enter, and the first fault unwinds the
 * recursion and discards the tree.
 */
#include "net/json_value.h"

#include <unordered_map>
#include <utility>

#include "net/json_lexer.h"

namespace corvantis {
namespace {

using json_detail::is_digit;

class ValueReader : public json_detail::Lexer {
 public:
  using Lexer::Lexer;

  bool read_document(JsonValue& out) {
    if (!read_value(out)) return false;
    if (skip_space()) return fail_looked("trailing characters");
    return true;
  }

 private:
  bool read_value(JsonValue& out);
  bool read_array(JsonValue& out);
  bool read_object(JsonValue& out);

  std::string scratch_;
};

bool ValueReader::read_value(JsonValue& out) {
  const auto c = skip_space();
  if (!c) return fail_looked("EOF while parsing a value");
  switch (*c) {
    case 'n':
      ++i_;
      // Stored before the rest of the word is checked, so after a false return out must not be
      // used.
      out.data = nullptr;
      return read_ident("ull");
    case 't':
      ++i_;
      out.data = true;
      return read_ident("rue");
    case 'f':
      ++i_;
      out.data = false;
      return read_ident("alse");
    case '"': {
      ++i_;
      std::string text;
      if (!read_string(text)) return false;
      out.data = std::move(text);
      return true;
    }
    case '[': return enter() && read_array(out);
    case '{': return enter() && read_object(out);
    default:
      if (*c == '-' || is_digit(*c)) {
        const std::size_t start = i_;
        // Described only so that a magnitude beyond any double is refused, as a typed reader would.
        if (!read_number(&scratch_)) return false;
        // The document's spelling is kept, so numbers compare as text: 1.0 and 1 are unequal.
        out.data = JsonNumber{std::string(in_.substr(start, i_ - start))};
        return true;
      }
      return fail_looked("expected value");
  }
}

bool ValueReader::read_array(JsonValue& out) {
  JsonArray elements;
  for (bool first = true;; first = false) {
    const Step step = next_in(']', first);
    if (step == Step::fault) return false;
    if (step == Step::end) break;
    // The element is filled in place. The reference stays valid because nested arrays grow vectors
    // of their own.
    if (!read_value(elements.emplace_back())) return false;
  }
  leave();
  out.data = std::move(elements);
  return true;
}

bool ValueReader::read_object(JsonValue& out) {
  JsonObject members;
  // Where each name already sits, so a long object costs no quadratic search.
  std::unordered_map<std::string, std::size_t> index;
  std::string name;
  for (bool first = true;; first = false) {
    const Step step = next_in('}', first);
    if (step == Step::fault) return false;
    if (step == Step::end) break;
    if (in_[i_] != '"') return fail_looked("key must be a string");
    ++i_;
    if (!read_string(name) || !expect_colon()) return false;
    JsonValue value;
    if (!read_value(value)) return false;
    // try_emplace copies the name for its key, so name can still be moved into the member below.
    // The moved-from string is reused for the next key, as read_string clears it first.
    const auto [slot, added] = index.try_emplace(name, members.size());
    if (added) {
      members.push_back(JsonMember{std::move(name), std::move(value)});
    } else {
      // {"a":1,"b":2,"a":3} yields a with 3, then b with 2.
      members[slot->second].value = std::move(value);
    }
  }
  leave();
  out.data = std::move(members);
  return true;
}

}  // namespace

// Searches linearly. The pointer leads into this tree, so it is valid only while the object lives
// and its members are not changed.
const JsonValue* JsonValue::member(std::string_view name) const {
  const auto* members = as_object();
  if (members == nullptr) return nullptr;
  for (const auto& member : *members) {
    if (member.name == name) return &member.value;
  }
  return nullptr;
}

// Defined here, where JsonMember is complete. Members are compared in order, so objects that
// differ only in member order are unequal.
bool JsonValue::operator==(const JsonValue& other) const { return data == other.data; }

std::expected<JsonValue, JsonError> parse_json_value(std::string_view text) {
  ValueReader reader(text);
  JsonValue root;
  if (!reader.read_document(root)) return std::unexpected(JsonError{reader.error()});
  return root;
}

}  // namespace corvantis
