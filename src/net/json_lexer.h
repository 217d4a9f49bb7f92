#pragma once
// The lexical layer shared by the JSON readers (net/json.h, net/json_value.h): whitespace,
// strings, numbers, literals, the nesting cap and the " at line L column C" placing of faults,
// so every reader accepts the same grammar and words its faults the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::json_detail {

// Deep enough for any document the shell reads, shallow enough that recursive readers cannot
// exhaust the stack.
inline constexpr int MAX_DEPTH = 128;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // The description of the first fault, once a read has returned false.
  const std::string& error() const { return error_; }

 protected:
  // Faults are placed after the bytes consumed so far, or after the byte just looked at.
  bool fail(std::string_view what) { return fail_at(i_, what); }
  bool fail_looked(std::string_view what) { return fail_at(std::min(i_ + 1, in_.size()), what); }
  bool fail_at(std::size_t end, std::string_view what);

  // The next byte that is not whitespace, not consumed; nullopt at the end of the input.
  std::optional<char> skip_space();
  // Called with the opening bracket looked at, not yet consumed.
  bool enter();
  // Called with the closing bracket looked at.
  void leave() {
    ++i_;
    --depth_;
  }
  bool expect_colon();

  // Before each member of an object (`close` '}') or element of an array (']'): steps over the
  // separator. `item`: the next one's first byte is looked at; `end`: the closing bracket is;
  // `fault`: the error is set (a missing separator, a trailing comma, the end of the input).
  enum class Step { item, end, fault };
  Step next_in(char close, bool first);

  // Called after the opening quote; `out` gets the fully unescaped, valid UTF-8 contents.
  bool read_string(std::string& out);
  // Called after the first letter of null, true or false.
  bool read_ident(std::string_view rest);
  // Checks the number at i_ against the grammar and, when asked, describes its value
  // ("integer `5`", "floating point `1.5`"); a magnitude no double holds is then a fault.
  bool read_number(std::string* description);

  std::string_view in_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::string error_;

 private:
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& value);
};

}  // namespace corvantis::json_detail
