/*
 * Parses URLs with a byte-driven state machine, resolving relative input against an optional base,
 * and writes the result back out as text. Input is first trimmed, stripped of tabs and newlines
 * and made valid UTF-8; the parser then fills a `Url` piece by piece, with its components already
 * normalized and percent-encoded. The accessors therefore only join stored pieces. Absent and
 * empty values are kept apart throughout, since an empty host, query or fragment still leaves its
 * delimiter in the serialized URL.
 */
#include "net/url.h"

#include <charconv>

#include "net/percent_encoding.h"
#include "net/url_host.h"
#include "net/utf8.h"

namespace corvantis {

// The switch covers the enumerators one by one; the return after it answers for a value outside
// them, as in `error_name`.
std::string_view describe(UrlError error) {
  switch (error) {
    case UrlError::relative_url_without_base: return "relative URL without a base";
    case UrlError::relative_url_with_opaque_base:
      return "relative URL with a cannot-be-a-base base";
    case UrlError::empty_host: return "empty host";
    case UrlError::invalid_port: return "invalid port number";
    case UrlError::invalid_domain_character: return "invalid domain character";
    case UrlError::invalid_idna: return "invalid international domain name";
    case UrlError::invalid_ipv4: return "invalid IPv4 address";
    case UrlError::invalid_ipv6: return "invalid IPv6 address";
  }
  return "invalid URL";
}

std::string_view error_name(UrlError error) {
  switch (error) {
    case UrlError::relative_url_without_base: return "RelativeUrlWithoutBase";
    case UrlError::relative_url_with_opaque_base: return "RelativeUrlWithCannotBeABaseBase";
    case UrlError::empty_host: return "EmptyHost";
    case UrlError::invalid_port: return "InvalidPort";
    case UrlError::invalid_domain_character: return "InvalidDomainCharacter";
    case UrlError::invalid_idna: return "IdnaError";
    case UrlError::invalid_ipv4: return "InvalidIpv4Address";
    case UrlError::invalid_ipv6: return "InvalidIpv6Address";
  }
  return "InvalidUrl";
}

namespace {

// Lies outside 0 to 255, so it cannot be confused with an input byte as long as bytes are widened
// through unsigned char.
constexpr int END = -1;  // the end-of-input code point

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Accepts "C|" as well as "C:"; the path state rewrites the bar to a colon when the letter becomes
// the first segment of a file URL.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}

// The letter must be a whole segment: "C:/x" and "C|" match, while "C:x" does not because its
// third byte ends nothing.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The path state encodes bytes into its buffer but leaves "%" alone, so a dot written as "%2e" or
// "%2E" arrives here in that form and has to count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

}  // namespace

// Holds one parse. `in_` and `base_` are borrowed and must outlive `run`, which moves `url_` out
// at the end, so an instance is good for a single run.
class UrlParser {
 public:
  UrlParser(std::string_view input, const Url* base) : in_(input), base_(base) {}

  std::expected<Url, UrlError> run();

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  // Any position outside the input, before or after, reads as END, which lets states look at `p +
  // 1` without a bounds check.
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i])
                                                              : END;
  }
  std::string_view remaining_from(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < in_.size() ? in_.substr(static_cast<std::size_t>(i))
                                                    : std::string_view{};
  }
  bool special() const { return special_; }
  // The scheme must be set through here: `special_` is derived from it and decides whether a
  // backslash counts as a slash, whether an empty host is an error and which query set applies.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = is_special_scheme(url_.scheme_);
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  // Gives the segment without its slash: for "/C:/x" the next slash is at 3, so two bytes from
  // index 1 yield "C:". The view points into `url_.path_` and is invalid once the path changes.
  std::string_view first_segment() const {
    if (url_.path_.empty()) return {};
    const auto end = url_.path_.find('/', 1);
    return std::string_view(url_.path_).substr(1, end == std::string::npos ? end : end - 1);
  }
  // Removes the last segment with its slash: "/a/b" becomes "/a", then "/a" becomes "". A file
  // path consisting only of a drive letter, such as "/C:", stays, so ".." cannot climb above the
  // drive.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.find('/', 1) == std::string::npos &&
        is_normalized_windows_drive_letter(first_segment())) {
      return;
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
  }
  // An empty query or fragment is present (serialized as "?" or "#"), unlike an absent one.
  State begin_query() {
    url_.query_.emplace();
    return State::query;
  }
  State begin_fragment() {
    url_.fragment_.emplace();
    return State::fragment;
  }
  // Segments carry their slash in front, so a path built here is either empty or starts with "/".
  // An empty segment is how a trailing slash is stored.
  void push_segment(std::string_view segment) {
    url_.path_ += '/';
    url_.path_ += segment;
  }
  // On failure the host fields of `url_` are left as they were; callers pass the error on and give
  // up the parse.
  std::expected<void, UrlError> set_host(std::string_view text) {
    auto host = parse_host(text, !special_);
    if (!host) return std::unexpected(host.error());
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->serialized);
    return {};
  }

  std::string_view in_;
  const Url* base_;
  Url url_;
  bool special_ = false;
};

// Runs one state step per iteration. A state that hands the current byte to its successor does
// `--p`, which the loop's `++p` cancels; without it the byte would be consumed. The loop includes
// `p == n`, where `at` returns END, so that states holding text in `buffer` can store it. `buffer`
// is shared between states, so whoever finishes with it clears it, except where a drive letter is
// passed on deliberately.
std::expected<Url, UrlError> UrlParser::run() {
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto n = static_cast<std::ptrdiff_t>(in_.size());

  for (std::ptrdiff_t p = 0; p <= n; ++p) {
    const int c = at(p);
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --p;
        }
        break;

      case State::scheme:
        // Letters are lowered as they are collected, so later comparisons against scheme names can
        // be exact.
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          // The moved-from string has an unspecified value, so it is cleared before the next state
          // appends to it.
          buffer.clear();
          if (url_.scheme_ == "file") {
            // A file URL never reaches the authority, host or port states, so it gets no
            // credentials or port.
            state = State::file;
          } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            // "http:x" against an http base is treated as relative. With another base scheme, or
            // none, the same text names the host "x".
            state = State::special_relative_or_authority;
          } else if (special_) {
            state = State::special_authority_slashes;
          } else if (at(p + 1) == '/') {
            state = State::path_or_authority;
            ++p;
          } else {
            // No slash after a non-special scheme, as in "mailto:a": the rest is one uninterpreted
            // string, without segments or dot handling.
            url_.opaque_path_ = true;
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme was ordinary text, as in "a/b"; the loop's increment brings
          // `p` to 0 and it is read again as a relative reference.
          p = -1;  // start over from the first code point
        }
        break;

      case State::no_scheme:
        if (base_ == nullptr) return std::unexpected(UrlError::relative_url_without_base);
        // An opaque path has no segments to resolve against, so only a fragment can be applied:
        // "#x" on "mailto:a" gives "mailto:a#x", keeping the base's query.
        if (base_->opaque_path_) {
          if (c != '#') return std::unexpected(UrlError::relative_url_with_opaque_base);
          set_scheme(base_->scheme_);
          url_.path_ = base_->path_;
          url_.opaque_path_ = true;
          url_.query_ = base_->query_;
          state = begin_fragment();
        } else {
          state = base_->scheme_ == "file" ? State::file : State::relative;
          --p;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::special_authority_ignore_slashes;
          ++p;
        } else {
          state = State::relative;
          --p;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::relative:
        set_scheme(base_->scheme_);
        if (c == '/' || (special_ && c == '\\')) {
          state = State::relative_slash;
        } else {
          // Starts from the base's authority, path and query, then replaces from the first part
          // the input supplies. Empty input keeps all three, but the base's fragment is not
          // copied.
          copy_authority_from_base();
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            state = begin_query();
          } else if (c == '#') {
            state = begin_fragment();
          } else if (c != END) {
            url_.query_.reset();
            shorten_path();
            state = State::path;
            --p;
          }
        }
        break;

      case State::relative_slash:
        if (special_ && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single leading slash keeps the base's authority but not its path, so "/x" starts
          // from an empty path.
          copy_authority_from_base();
          state = State::path;
          --p;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier "@" turned out to belong to the credentials, so it is put back encoded:
          // "u:p@q@h" gives the password "p%40q" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first colon separates username from password. The flag outlives this loop,
            // so text before a later "@" continues the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_byte(password_token_seen ? url_.password_ : url_.username_,
                                static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          // Credentials with nothing after the "@" are an error for non-special schemes too.
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::empty_host);
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address, so in "[::1]:80" only the one after
        // "]" starts the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::empty_host);
          if (auto ok = set_host(buffer); !ok) return std::unexpected(ok.error());
          buffer.clear();
          state = State::port;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          --p;
          if (special_ && buffer.empty()) return std::unexpected(UrlError::empty_host);
          if (buffer.empty()) {
            url_.host_kind_ = HostKind::empty;
            url_.host_.clear();
          } else if (auto ok = set_host(buffer); !ok) {
            return std::unexpected(ok.error());
          }
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (!buffer.empty()) {
            // Leading zeros are dropped before the length check: "00080" is 80 and "000" is 0. At
            // most five digits then remain, so the value cannot overflow `unsigned` before it is
            // compared with 65535.
            const auto digits = buffer.find_first_not_of('0');
            const std::string_view significant = digits == std::string::npos
                                                     ? std::string_view("0")
                                                     : std::string_view(buffer).substr(digits);
            unsigned value = 0;
            if (significant.size() > 5) return std::unexpected(UrlError::invalid_port);
            std::from_chars(significant.data(), significant.data() + significant.size(), value);
            if (value > 65535) return std::unexpected(UrlError::invalid_port);
            const auto port = static_cast<std::uint16_t>(value);
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = port;
            }
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          return std::unexpected(UrlError::invalid_port);
        }
        break;

      case State::file:
        set_scheme("file");
        url_.host_kind_ = HostKind::empty;
        url_.host_.clear();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_kind_ = base_->host_kind_;
          url_.host_ = base_->host_;
          url_.path_ = base_->path_;
          url_.query_ = base_->query_;
          if (c == '?') {
            state = begin_query();
          } else if (c == '#') {
            state = begin_fragment();
          } else if (c != END) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              shorten_path();
            } else {
              url_.path_.clear();
            }
            state = State::path;
            --p;
          }
        } else {
          state = State::path;
          --p;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_kind_ = base_->host_kind_;
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(remaining_from(p))) {
              // The base's drive letter, if any, carries over to a path relative to the root.
              const std::string_view first =
                  std::string_view(base_->path_).substr(0, base_->path_.find('/', 1));
              if (first.size() == 3 && is_normalized_windows_drive_letter(first.substr(1))) {
                url_.path_ += first;
              }
            }
          }
          state = State::path;
          --p;
        }
        break;

      case State::file_host:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::path;
          } else if (buffer.empty()) {
            url_.host_kind_ = HostKind::empty;
            url_.host_.clear();
            state = State::path_start;
          } else {
            if (auto ok = set_host(buffer); !ok) return std::unexpected(ok.error());
            if (url_.host_ == "localhost") {
              url_.host_kind_ = HostKind::empty;
              url_.host_.clear();
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::path_start:
        if (special_) {
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          state = begin_query();
        } else if (c == '#') {
          state = begin_fragment();
        } else if (c != END) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == END || c == '/' || (special_ && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special_ && c == '\\');
          // Dot segments are resolved as they are completed. When one ends the path, an empty
          // segment keeps the trailing slash: "/a/b/.." shortens to "/a" and becomes "/a/", while
          // "/a/b/../c" becomes "/a/c".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) push_segment("");
          } else if (is_single_dot(buffer)) {
            if (!slash) push_segment("");
          } else {
            // Only the first segment can be a drive, hence the empty-path test; after this,
            // `shorten_path` has to recognize the colon form alone.
            if (url_.scheme_ == "file" && url_.path_.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            push_segment(buffer);
          }
          buffer.clear();
          if (c == '?') {
            state = begin_query();
          } else if (c == '#') {
            state = begin_fragment();
          }
        } else {
          percent_encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          state = begin_query();
        } else if (c == '#') {
          state = begin_fragment();
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost to trimming on reparse.
          const int next = at(p + 1);
          url_.path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != END) {
          percent_encode_byte(url_.path_, static_cast<unsigned char>(c), EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          state = begin_fragment();
        } else if (c != END) {
          percent_encode_byte(*url_.query_, static_cast<unsigned char>(c),
                              special_ ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != END) {
          percent_encode_byte(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::fragment);
        }
        break;
    }
  }
  return std::move(url_);
}

// `UrlParser` only views its input, so `cleaned` is declared at function scope to stay alive until
// `run` returns. The returned `Url` does not depend on the base object's later lifetime as far as
// the parser's copied fields go.
std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);

  std::string cleaned;
  if (input.find_first_of("\t\n\r") != std::string_view::npos) {
    cleaned.reserve(input.size());
    for (char c : input) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    input = cleaned;
  }
  // The parser encodes byte by byte and never checks sequences, so malformed input has to be
  // replaced before it starts.
  if (!is_valid_utf8(input)) {
    cleaned = to_valid_utf8(input);
    input = cleaned;
  }
  return UrlParser(input, base).run();
}

// ---- Url ----

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::string Url::host() const {
  if (host_kind_ == HostKind::none) return {};
  if (!port_) return host_;
  return host_ + ':' + std::to_string(*port_);
}

std::string Url::port_string() const { return port_ ? std::to_string(*port_) : std::string(); }

// An empty query gives the same result as an absent one here, although `href` still shows its "?";
// `hash` treats the fragment the same way.
std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return '?' + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return '#' + *fragment_;
}

std::string Url::href() const {
  std::string out;
  // Separators and the longest port add at most 13 bytes ("://", ":", "@", ":65535", "?", "#"), so
  // 16 spare bytes cover them.
  out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
              (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  out += scheme_;
  out += ':';
  if (host_kind_ != HostKind::none) {
    out += "//";
    // A password without a username still needs the "@", giving ":p@h"; an empty password loses
    // its colon, so "u:@h" is written "u@h".
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Keeps "//" at the start of the path from being read back as an authority.
    out += "/.";
  }
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse_url(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

}  // namespace corvantis
