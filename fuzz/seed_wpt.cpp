// Writes the inputs (and "base NUL input" pairs) of the WPT URL data as a seed corpus, one file
// each. It only needs the "input" and "base" strings, so a tiny scan of the JSON is enough.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "net/utf8.h"

namespace {

// Reads the JSON string starting at text[i] == '"', decoding escapes to UTF-8.
std::optional<std::string> read_string(const std::string& text, std::size_t& i) {
  std::string out;
  for (++i; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        if (i + 4 >= text.size()) return std::nullopt;
        unsigned cp = static_cast<unsigned>(std::stoul(text.substr(i + 1, 4), nullptr, 16));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && text.compare(i + 1, 2, "\\u") == 0) {
          const unsigned low =
              static_cast<unsigned>(std::stoul(text.substr(i + 3, 4), nullptr, 16));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        corvantis::append_utf8(out, cp);
        break;
      }
      default: out += text[i]; break;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s urltestdata.json corpus-dir\n", argv[0]);
    return 2;
  }
  std::ifstream file(argv[1]);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  int written = 0;
  std::optional<std::string> input;
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 9, "\"input\": ") == 0) {
      i += 9;
      input = read_string(text, i);
    } else if (text.compare(i, 8, "\"base\": ") == 0 && input) {
      i += 8;
      std::string seed = *input;
      if (text[i] == '"') {
        auto base = read_string(text, i);
        if (base) seed = *base + '\0' + *input;
      }
      std::ofstream(std::string(argv[2]) + "/wpt-" + std::to_string(written++), std::ios::binary)
          << seed;
      input.reset();
    } else {
      ++i;
    }
  }
  std::printf("%d seeds written\n", written);
  return written > 0 ? 0 : 1;
}
