#include "release_routes.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "common.h"
#include "crypto.h"

namespace devservice {

const char* const RELEASE_USAGE =
    "release feed: [--release-tag TAG] [--release-assets normal|odd-order|no-exe|\n"
    "  missing-digest-first|uppercase-digest|sha512] [--release-status N] [--release-gzip]\n"
    "  [--release-redirect N] [--release-huge] [--release-size N] [--release-body TEXT]\n"
    "  [--release-delay MS] [--release-signature good|second-key|unknown-key|missing|bad|\n"
    "  not-der|other-tag|other-name|other-size|other-digest]\n"
    "  [--release-copy same|none|broken|older|forged] [--release-feed-limit N]\n"
    "  [--release-stall-after N]\n"
    "installer: [--installer-record PATH] [--installer-size N] [--installer-truncated]\n"
    "  [--installer-short] [--installer-wrong-digest] [--installer-slow] [--installer-no-length]\n"
    "  [--installer-gzip] [--installer-not-executable] [--installer-pause MS]\n"
    "  [--installer-file PATH] [--installer-then COMMAND]\n";

namespace {

using namespace std::chrono_literals;

constexpr std::string_view FEED_PATH = "/repos/tesvoka/corvantis/releases/latest";
// Where a release host serves the latest release's copy of the feed.
constexpr std::string_view COPY_PATH = "/tesvoka/corvantis/releases/latest/download/release.json";
constexpr std::string_view COPY_MODES[] = {"same", "none", "broken", "older", "forged"};
constexpr std::string_view INSTALLER_PATH = "/downloads/Corvantis-Setup.exe";
constexpr std::size_t HUGE_SIZE = 64u << 20;  // far past the client's 10 MiB cap
constexpr std::size_t BLOCK = std::size_t{64} * 1024;
constexpr std::size_t SLOW_PIECES = 20;
constexpr std::size_t MAX_INSTALLER_SIZE = std::size_t{1} << 30;

constexpr std::string_view ASSET_MODES[] = {
    "normal", "odd-order", "no-exe", "missing-digest-first", "uppercase-digest", "sha512"};
constexpr std::string_view SIGNATURE_MODES[] = {
    "good",    "second-key", "unknown-key", "missing",    "bad",
    "not-der", "other-tag",  "other-name",  "other-size", "other-digest"};
constexpr std::string_view SIGNATURE_SUFFIX = ".sig";

// Switches of the main option parser that take a value: their value is never one of ours.
constexpr std::string_view OTHER_VALUE_SWITCHES[] = {
    "--port",           "--challenge-status", "--prove-status", "--challenge-body",
    "--prove-body",     "--empty-status",     "--exchange-url", "--redirect-challenge",
    "--redirect-prove", "--redirect-code",    "--cert",         "--cert-dir"};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Bytes that no system runs: the start of a Windows executable.
std::string foreign_executable() {
  return std::string("MZ\x90\x00\x03\x00\x00\x00", 8) +
         "Corvantis test installer for Windows only\n";
}

void pad_to(std::string& text, std::size_t size) {
  while (text.size() < size) {
    const std::size_t left = size - text.size();
    if (left == 1) {
      text += '\n';
    } else {
      const std::size_t line = std::min<std::size_t>(left, 4096);
      text += '#';
      text.append(line - 2, 'p');
      text += '\n';
    }
  }
}

// Writes `body[offset, offset + length)` in blocks; false once the client is gone.
bool write_range(const std::string& body, std::size_t offset, std::size_t length,
                 httplib::DataSink& sink) {
  for (std::size_t done = 0; done < length;) {
    const std::size_t n = std::min(BLOCK, length - done);
    if (!sink.write(body.data() + offset + done, n)) return false;
    done += n;
  }
  return true;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "corvantis-devservice: %s\n", what.c_str());
  std::_Exit(1);  // at start-up, before any thread
}

// The DER ECDSA P-256 / SHA-256 signature of `message` by the private key in `key_file`, as
// `openssl dgst -sha256 -sign` makes it.
std::string sign_with(const std::string& key_file, std::string_view message) {
  std::FILE* file = std::fopen(key_file.c_str(), "r");
  if (file == nullptr) fail("cannot read " + key_file);
  EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
  (void)std::fclose(file);
  if (key == nullptr) fail("no private key in " + key_file);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::size_t length = 0;
  std::string der;
  if (context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(context, nullptr, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
    der.resize(length);
    if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(der.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      length = 0;
    }
    der.resize(length);
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (der.empty()) fail("cannot sign with " + key_file);
  return der;
}

// What the publisher signs (the client builds the same from the feed).
std::string statement(std::string_view tag, std::string_view name, std::size_t size,
                      std::string_view sha256) {
  return "Corvantis release\ntag: " + std::string(tag) + "\nasset: " + std::string(name) +
         "\nsize: " + std::to_string(size) + "\nsha256: " + std::string(sha256) + "\n";
}

}  // namespace

std::string installer_script(const std::optional<std::string>& record,
                             const std::optional<std::string>& then, std::size_t size) {
  std::string text =
      "#!/bin/sh\n"
      "# Stand-in for the Corvantis installer: notes how it was started, then ends.\n";
  if (record) {
    // Written aside and renamed, so a reader never sees half a record.
    const std::string part = *record + ".part";
    // The path it was started by may go through the client's open folder (/proc/self/fd/N/…);
    // the record names the file itself.
    text += "printf '%s\\n' 'installer ran' \"$(readlink -f -- \"$0\")\" \"$@\" > " +
            shell_quoted(part) + " && mv -f " + shell_quoted(part) + " " + shell_quoted(*record) +
            "\n";
  }
  // Where the real installer would start the client it installed; run by the script itself, so
  // that $PPID is the client that started it.
  if (then) text += *then + "\n";
  text += "exit 0\n";
  pad_to(text, size);
  return text;
}

std::expected<ReleaseOptions, std::string> take_release_options(int& argc, char** argv) {
  ReleaseOptions options;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const auto [flag, inline_value] = split_switch(argv[i]);
    auto value = [&]() -> std::expected<std::string_view, std::string> {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) return std::unexpected(std::string(flag) + " needs a value");
      return std::string_view(argv[++i]);
    };
    auto number = [&](long long low, long long high) -> std::expected<long long, std::string> {
      auto text = value();
      if (!text) return std::unexpected(text.error());
      long long parsed = 0;
      const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), parsed);
      if (error != std::errc{} || end != text->data() + text->size() || parsed < low ||
          parsed > high) {
        return std::unexpected(std::string(flag) + ": expected a number from " +
                               std::to_string(low) + " to " + std::to_string(high));
      }
      return parsed;
    };

    auto set_text = [&](auto& field) -> std::optional<std::string> {
      auto text = value();
      if (!text) return text.error();
      field = std::string(*text);
      return std::nullopt;
    };
    auto set_number = [&](auto& field, long long low,
                          long long high) -> std::optional<std::string> {
      auto parsed = number(low, high);
      if (!parsed) return parsed.error();
      field = static_cast<std::remove_reference_t<decltype(field)>>(*parsed);
      return std::nullopt;
    };

    std::optional<std::string> problem;
    if (flag == "--release-tag") {
      problem = set_text(options.tag);
    } else if (flag == "--release-assets") {
      problem = set_text(options.assets);
      if (!problem && std::ranges::find(ASSET_MODES, options.assets) == std::end(ASSET_MODES)) {
        problem = "--release-assets: unknown mode " + options.assets;
      }
    } else if (flag == "--release-status") {
      int status = 0;
      problem = set_number(status, 100, 599);
      options.status = status;
    } else if (flag == "--release-gzip") {
      options.gzip = true;
    } else if (flag == "--release-redirect") {
      problem = set_number(options.redirects, 0, 50);
    } else if (flag == "--release-delay") {
      problem = set_number(options.delay_ms, 0, 10000);
    } else if (flag == "--release-huge") {
      options.huge = true;
    } else if (flag == "--release-size") {
      problem = set_number(options.huge_size, 1024, static_cast<long long>(HUGE_SIZE));
      options.huge = true;
    } else if (flag == "--release-signature") {
      problem = set_text(options.signature);
      if (!problem &&
          std::ranges::find(SIGNATURE_MODES, options.signature) == std::end(SIGNATURE_MODES)) {
        problem = "--release-signature: unknown mode " + options.signature;
      }
    } else if (flag == "--release-copy") {
      problem = set_text(options.copy);
      if (!problem && std::ranges::find(COPY_MODES, options.copy) == std::end(COPY_MODES)) {
        problem = "--release-copy: unknown mode " + options.copy;
      }
    } else if (flag == "--release-stall-after") {
      std::size_t bytes = 0;
      problem = set_number(bytes, 0, 1 << 20);
      options.stall_after = bytes;
    } else if (flag == "--release-feed-limit") {
      problem = set_number(options.feed_limit, 0, 1000000);
    } else if (flag == "--release-body") {
      problem = set_text(options.body);
    } else if (flag == "--installer-record") {
      problem = set_text(options.installer_record);
    } else if (flag == "--installer-then") {
      problem = set_text(options.installer_then);
      if (!problem && options.installer_then->find('\n') != std::string::npos) {
        problem = "--installer-then: one line only";
      }
    } else if (flag == "--installer-file") {
      problem = set_text(options.installer_file);
      if (!problem && !read_file(*options.installer_file)) {
        problem = "--installer-file: cannot read " + *options.installer_file;
      }
    } else if (flag == "--installer-size") {
      problem = set_number(options.installer_size, 0, static_cast<long long>(MAX_INSTALLER_SIZE));
    } else if (flag == "--installer-truncated") {
      options.installer_truncated = true;
    } else if (flag == "--installer-short") {
      options.installer_short = true;
    } else if (flag == "--installer-wrong-digest") {
      options.installer_wrong_digest = true;
    } else if (flag == "--installer-slow") {
      options.installer_slow = true;
    } else if (flag == "--installer-pause") {
      problem = set_number(options.installer_pause_ms, 0, 5000);
      options.installer_slow = true;
    } else if (flag == "--installer-no-length") {
      options.installer_no_length = true;
    } else if (flag == "--installer-gzip") {
      options.installer_gzip = true;
    } else if (flag == "--installer-not-executable") {
      options.installer_not_executable = true;
    } else {
      argv[kept++] = argv[i];
      if (!inline_value && i + 1 < argc &&
          std::ranges::find(OTHER_VALUE_SWITCHES, flag) != std::end(OTHER_VALUE_SWITCHES)) {
        argv[kept++] = argv[++i];
      }
    }
    if (problem) return std::unexpected(*problem);
  }
  argc = kept;
  argv[argc] = nullptr;
  return options;
}

ReleaseRoutes::ReleaseRoutes(ReleaseOptions options, const std::string& cert_dir)
    : options_(std::move(options)) {
  auto bytes = options_.installer_file ? read_file(*options_.installer_file).value_or("")
               : options_.installer_not_executable
                   ? foreign_executable()
                   : installer_script(options_.installer_record, options_.installer_then,
                                      options_.installer_size);
  installer_sha256_ = sha256_hex(bytes);
  published_sha256_ =
      options_.installer_wrong_digest ? sha256_hex(bytes + "tampered") : installer_sha256_;
  installer_ = std::make_shared<const std::string>(std::move(bytes));

  installer_name_ = options_.assets == "odd-order" ? "Corvantis-Setup.EXE" : "Corvantis-Setup.exe";
  const std::string& mode = options_.signature;
  if (mode == "missing") return;
  const std::string key = mode == "second-key"    ? "release-key-2"
                          : mode == "unknown-key" ? "release-key-unknown"
                                                  : "release-key-1";
  const std::string signed_text =
      statement(mode == "other-tag" ? "v0.1.9" : options_.tag,
                mode == "other-name" ? "Other-Setup.exe" : installer_name_,
                installer_->size() + (mode == "other-size" ? 1 : 0),
                mode == "other-digest" ? sha256_hex("another installer") : published_sha256_);
  signature_ = sign_with(cert_dir + "/" + key + ".key", signed_text);
  if (mode == "bad") signature_[signature_.size() - 1] ^= 0x01;
  if (mode == "not-der") signature_ = "not a signature";
}

void ReleaseRoutes::install(httplib::Server& server) {
  server.Get(std::string(FEED_PATH), [this](const auto& rq, auto& rs) { feed(rq, rs); });
  server.Get(std::string(COPY_PATH), [this](const auto& rq, auto& rs) { copy(rq, rs); });
  server.Get("/releases-hop/([0-9]+)", [this](const auto& rq, auto& rs) { feed_hop(rq, rs); });
  server.Get(std::string(INSTALLER_PATH),
             [this](const httplib::Request&, httplib::Response& response) { download(response); });
  server.Get(std::string(INSTALLER_PATH) + std::string(SIGNATURE_SUFFIX),
             [this](const httplib::Request&, httplib::Response& response) {
               ++signature_requests_;
               set_body(response, signature_, "application/octet-stream");
             });
  server.Get("/downloads/redirect", [](const httplib::Request&, httplib::Response& response) {
    set_redirect(response, 302, std::string(INSTALLER_PATH));
  });
  server.Get("/__release-record", [this](const httplib::Request&, httplib::Response& response) {
    set_body(response, record_json(), "application/json");
  });
}

// GitHub's primary rate limit as its documentation describes it: a budget per address and hour,
// the remaining count on every answer, and past it 403 with x-ratelimit-remaining 0 and the
// window's end in x-ratelimit-reset.
bool ReleaseRoutes::within_limit(const httplib::Request& request, httplib::Response& response) {
  if (options_.feed_limit <= 0) return true;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  Budget budget;
  bool allowed = false;
  {
    std::scoped_lock lock(mutex_);
    Budget& kept = budgets_[request.remote_addr];
    if (now >= kept.window_end) kept = Budget{now + 3600, 0};
    allowed = kept.used < options_.feed_limit;
    if (allowed) ++kept.used;
    budget = kept;
  }
  response.set_header("x-ratelimit-limit", std::to_string(options_.feed_limit));
  response.set_header("x-ratelimit-remaining", std::to_string(options_.feed_limit - budget.used));
  response.set_header("x-ratelimit-used", std::to_string(budget.used));
  response.set_header("x-ratelimit-reset", std::to_string(budget.window_end));
  if (allowed) return true;
  ++limited_requests_;
  response.status = 403;
  set_body(response,
           R"({"message":"API rate limit exceeded for )" + request.remote_addr +
               R"(.","documentation_url":"https://docs.github.com/rest/overview/rate-limits"})",
           "application/json");
  return false;
}

void ReleaseRoutes::copy(const httplib::Request& request, httplib::Response& response) {
  ++feed_requests_;
  ++copy_requests_;
  if (options_.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
  const std::string& mode = options_.copy;
  if (mode == "none") {
    response.status = 404;
    return set_body(response, "Not Found", "text/plain");
  }
  if (mode == "broken") {
    response.status = 500;
    return set_body(response, "copy host down", "text/plain");
  }
  if (mode == "older") {
    return set_body(response, feed_json(request.get_header_value("Host"), "v0.1.9"),
                    "application/json");
  }
  if (mode == "forged") {
    return set_body(response, feed_json(request.get_header_value("Host"), "v0.3.0"),
                    "application/json");
  }
  serve_feed(request, response);
}

void ReleaseRoutes::feed(const httplib::Request& request, httplib::Response& response) {
  ++feed_requests_;
  ++api_requests_;
  if (!within_limit(request, response)) return;
  // A feed still in flight while the client works on (or ends).
  if (options_.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.delay_ms));
  if (options_.redirects > 0) {
    return set_redirect(response, 302, "/releases-hop/" + std::to_string(options_.redirects - 1));
  }
  serve_feed(request, response);
}

void ReleaseRoutes::feed_hop(const httplib::Request& request, httplib::Response& response) {
  const int left = std::atoi(std::string(request.matches[1]).c_str());
  if (left > 0) return set_redirect(response, 302, "/releases-hop/" + std::to_string(left - 1));
  serve_feed(request, response);
}

void ReleaseRoutes::serve_feed(const httplib::Request& request, httplib::Response& response) {
  if (options_.huge) return serve_huge(response);
  const std::string body =
      options_.body ? *options_.body : feed_json(request.get_header_value("Host"), options_.tag);
  if (options_.status) response.status = *options_.status;
  if (options_.stall_after) {
    const std::size_t stall = std::min(*options_.stall_after, body.size());
    response.set_content_provider(
        body.size(), "application/json",
        [body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= stall) block_until_exit();
          return sink.write(body.data() + offset, stall - offset);
        });
    return;
  }
  set_body(response, body, "application/json", options_.gzip);
}

// A well-formed feed of a newer release whose size alone must make the client give up; the
// bytes that reach the socket are counted so a test can see the transfer was cut short.
void ReleaseRoutes::serve_huge(httplib::Response& response) {
  const std::string head = R"({"tag_name":"v9.9.9","assets":[{"name":"Corvantis-Setup.exe",)"
                           R"("browser_download_url":"https://127.0.0.1/x.exe","digest":"sha256:)" +
                           installer_sha256_ + R"("}],"padding":")";
  const std::string tail = "\"}";
  if (options_.gzip) {
    std::shared_ptr<const std::string> encoded;
    {
      std::scoped_lock lock(mutex_);
      if (!huge_gzip_) {
        std::string text = head;
        text.append(options_.huge_size - head.size() - tail.size(), 'a');
        text += tail;
        huge_gzip_ = std::make_shared<const std::string>(gzip(text));
      }
      encoded = huge_gzip_;
    }
    response.set_header("Content-Encoding", "gzip");
    response.set_content(*encoded, "application/json");
    return;
  }
  const std::size_t size = options_.huge_size;
  response.set_content_provider(
      size, "application/json",
      [head, tail, size, sent = huge_bytes_sent_](std::size_t offset, std::size_t length,
                                                  httplib::DataSink& sink) {
        std::string block;
        const std::size_t n = std::min(BLOCK, length);
        for (std::size_t k = offset; k < offset + n; ++k) {
          if (k < head.size()) {
            block += head[k];
          } else if (k >= size - tail.size()) {
            block += tail[k - (size - tail.size())];
          } else {
            block += 'a';
          }
        }
        if (!sink.write(block.data(), block.size())) return false;
        *sent += block.size();
        return true;
      });
}

void ReleaseRoutes::download(httplib::Response& response) {
  ++download_requests_;
  const auto body = installer_;
  const char* type = "application/octet-stream";
  if (options_.installer_gzip) {
    std::shared_ptr<const std::string> encoded;
    {
      std::scoped_lock lock(mutex_);
      if (!installer_gzip_) installer_gzip_ = std::make_shared<const std::string>(gzip(*body));
      encoded = installer_gzip_;
    }
    response.set_header("Content-Encoding", "gzip");
    response.set_content(*encoded, type);
  } else if (options_.installer_truncated) {
    // Announces every byte, sends the first half, then closes the connection.
    response.set_content_provider(body->size(), type,
                                  [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                    if (offset > 0) return false;
                                    return write_range(*body, 0, body->size() / 2, sink);
                                  });
  } else if (options_.installer_short || options_.installer_no_length) {
    // A chunked body that ends properly; "short" announces twice as much beside it.
    if (options_.installer_short) {
      response.set_header("Content-Length", std::to_string(body->size() * 2));
    }
    response.set_chunked_content_provider(
        type, [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return write_range(*body, offset, std::min(BLOCK, body->size() - offset), sink);
        });
  } else if (options_.installer_slow) {
    const std::size_t piece = std::max<std::size_t>(1, body->size() / SLOW_PIECES);
    const auto pause = std::chrono::milliseconds(options_.installer_pause_ms);
    response.set_content_provider(
        body->size(), type,
        [body, piece, pause](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset > 0) std::this_thread::sleep_for(pause);
          return write_range(*body, offset, std::min(piece, length), sink);
        });
  } else if (body->empty()) {
    // "Content-Length: 0": a content provider of no length would never end the answer.
    response.set_content(std::string(), type);
  } else {
    response.set_content_provider(
        body->size(), type,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return write_range(*body, offset, std::min(BLOCK, length), sink);
        });
  }
}

std::string ReleaseRoutes::feed_json(const std::string& host, const std::string& tag) const {
  const std::string origin = "https://" + host;
  const std::string installer_url = origin + std::string(INSTALLER_PATH);
  const std::string notes_digest = sha256_hex("notes");
  int next_id = 100;
  auto asset = [&](const std::string& name, const std::string& url,
                   const std::optional<std::string>& digest) {
    nlohmann::json entry = {
        {"url", origin + "/repos/tesvoka/corvantis/releases/assets/" + std::to_string(next_id)},
        {"id", next_id++},
        {"name", name},
        {"label", nullptr},
        {"uploader", {{"login", "tesvoka"}, {"id", 7}, {"site_admin", false}}},
        {"content_type", "application/octet-stream"},
        {"state", "uploaded"},
        {"size", installer_->size()},
        {"download_count", 0}};
    if (digest) entry["digest"] = *digest;
    entry["browser_download_url"] = url;
    return entry;
  };
  const std::string published = "sha256:" + published_sha256_;
  auto assets = nlohmann::json::array();
  const auto& mode = options_.assets;
  assets.push_back(asset("notes.txt", origin + "/downloads/notes.txt", "sha256:" + notes_digest));
  if (mode == "normal") {
    assets.push_back(asset(installer_name_, installer_url, published));
  } else if (mode == "odd-order") {
    assets.push_back(asset(installer_name_, installer_url, published));
    assets.push_back(asset("other.exe", origin + "/downloads/other.exe", "sha256:" + notes_digest));
  } else if (mode == "no-exe") {
    assets.push_back(asset("Corvantis-Setup.msi", installer_url, published));
  } else if (mode == "missing-digest-first") {
    assets.push_back(asset("Corvantis-Setup.exe", installer_url, std::nullopt));
    assets.push_back(asset("Corvantis-Setup-full.exe", installer_url, published));
  } else if (mode == "uppercase-digest") {
    assets.push_back(
        asset("Corvantis-Setup.exe", installer_url, "sha256:" + upper(published_sha256_)));
  } else if (mode == "sha512") {
    assets.push_back(asset("Corvantis-Setup.exe", installer_url,
                           "sha512:" + published_sha256_ + published_sha256_));
  }
  if (!signature_.empty()) {
    auto signature = asset(installer_name_ + std::string(SIGNATURE_SUFFIX),
                           installer_url + std::string(SIGNATURE_SUFFIX), std::nullopt);
    signature["size"] = signature_.size();
    signature["digest"] = "sha256:" + sha256_hex(signature_);
    assets.push_back(std::move(signature));
  }
  const nlohmann::json feed = {
      {"url", origin + "/repos/tesvoka/corvantis/releases/1"},
      {"id", 1},
      {"tag_name", tag},
      {"target_commitish", "main"},
      {"name", "Corvantis " + tag},
      {"draft", false},
      {"prerelease", false},
      {"published_at", "2024-05-02T09:30:00Z"},
      {"assets", assets},
      {"body", "Corrections et améliorations.\n\nMerci d’avoir mis à jour."}};
  return feed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ReleaseRoutes::record_json() const {
  return nlohmann::json{{"feedRequests", feed_requests_.load()},
                        {"apiRequests", api_requests_.load()},
                        {"copyRequests", copy_requests_.load()},
                        {"limitedRequests", limited_requests_.load()},
                        {"downloadRequests", download_requests_.load()},
                        {"hugeBytesSent", huge_bytes_sent_->load()},
                        {"installerSize", installer_->size()},
                        {"installerSha256", installer_sha256_},
                        {"publishedSha256", published_sha256_},
                        {"signatureRequests", signature_requests_.load()}}
      .dump();
}

}  // namespace devservice
