#include "net/https_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "net/https_transport.h"
#include "net/network_policy.h"
#include "net/url.h"

namespace corvantis {
namespace {

using https::Cut;
using https::declared_length;
using https::find_header;
using https::Hop;
using https::is_followed_redirect;
using https::trim;

constexpr long CONNECT_TIMEOUT_SECONDS = 30;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("corvantis: curl_global_init failed\n", stderr);
      std::abort();
    }
  });
}

// A store of the embedded roots. Parsing the whole PEM bundle costs about 40 ms, so each store
// is made once per process; a store is reference-counted and only read afterwards.
X509_STORE* new_builtin_store() {
  X509_STORE* roots = X509_STORE_new();
  const std::string_view pem = builtin_root_certificates();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos =
      bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  int added = 0;
  for (int i = 0; infos != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(roots, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  BIO_free(bio);
  if (roots == nullptr || added == 0) {
    std::fputs("corvantis: the built-in root certificates cannot be loaded\n", stderr);
    std::abort();
  }
  return roots;
}

X509_STORE* builtin_root_store() {
  static X509_STORE* const store = new_builtin_store();
  return store;
}

// The built-in roots and those the machine trusts (OpenSSL's default places, which SSL_CERT_FILE
// and SSL_CERT_DIR may name), made on the first request that may use them.
X509_STORE* builtin_and_machine_store() {
  static X509_STORE* const store = [] {
    X509_STORE* roots = new_builtin_store();
    if (X509_STORE_set_default_paths(roots) != 1) {
      std::fputs("corvantis: the machine's root certificates cannot be looked up\n", stderr);
      std::abort();
    }
    return roots;
  }();
  return store;
}

// Gives the connection the built-in roots and nothing else, whatever curl loaded by default
// (and the machine's roots beside them where the policy says so).
CURLcode use_builtin_roots(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), network_policy().trust_system_roots
                                                              ? builtin_and_machine_store()
                                                              : builtin_root_store());
  return CURLE_OK;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// The description's name and the kind of a failure libcurl reports for a direct connection, or
// for one through a proxy once the proxy has opened the way to the server.
struct CurlFailure {
  HttpErrorKind kind;
  std::string_view name;
};

CurlFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT: return {HttpErrorKind::request, "Bad URL"};
    case CURLE_UNSUPPORTED_PROTOCOL: return {HttpErrorKind::request, "Unknown Scheme"};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return {HttpErrorKind::name_not_resolved, "Dns Failed"};
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only connecting has curl's own time limit
      return {HttpErrorKind::no_connection, "Connection Failed"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return {HttpErrorKind::untrusted_certificate, "Connection Failed"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED: return {HttpErrorKind::no_answer, "Connection Failed"};
    case CURLE_WEIRD_SERVER_REPLY: return {HttpErrorKind::request, "Bad Status"};
    default:
      // Send/receive errors, a body shorter than its Content-Length, undecodable gzip, a reply
      // that never came.
      return {HttpErrorKind::no_answer, "Network Error"};
  }
}

// One request and its answer, on a handle of its own.
struct Exchange {
  BodySink* sink = nullptr;
  int status = 0;
  std::vector<HttpHeader> headers;
  bool headers_done = false;
  Cut cut = Cut::none;
  // The stall limit: counted once connected, from the last byte that went either way.
  CURL* handle = nullptr;
  std::chrono::seconds stall_timeout{0};  // set only where the request has a stall limit
  bool connected = false;
  curl_off_t last_up = 0;
  std::chrono::steady_clock::time_point last_activity;
  bool stalled = false;

  void note_activity() { last_activity = std::chrono::steady_clock::now(); }
};

// curl calls this about once a second: the transfer ends once nothing has moved for the limit.
// (curl's own low-speed limit averages over several seconds and so ends later than it says.)
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t up_now) {
  auto& exchange = *static_cast<Exchange*>(user);
  if (!exchange.connected) {
    curl_off_t secured = 0;
    if (curl_easy_getinfo(exchange.handle, CURLINFO_APPCONNECT_TIME_T, &secured) != CURLE_OK ||
        secured == 0) {
      return 0;  // connecting has its own time-out
    }
    exchange.connected = true;
    exchange.note_activity();
  }
  if (up_now != exchange.last_up) {
    exchange.last_up = up_now;
    exchange.note_activity();
  }
  if (std::chrono::steady_clock::now() - exchange.last_activity >= exchange.stall_timeout) {
    exchange.stalled = true;
    return 1;
  }
  return 0;
}

// Decides, once the headers of the final answer are in, whether the body is wanted.
bool on_headers_complete(Exchange& exchange) {
  exchange.headers_done = true;
  if (exchange.status >= 400) {
    exchange.cut = Cut::failure_status;
    return false;
  }
  if (is_followed_redirect(exchange.status)) {
    exchange.cut = Cut::redirect;
    return false;
  }
  if (exchange.sink->on_start &&
      !exchange.sink->on_start(exchange.status, declared_length(exchange.headers))) {
    exchange.cut = Cut::by_sink;
    return false;
  }
  return true;
}

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  exchange.note_activity();
  // Lines after the final answer's headers are trailers of a chunked body: not headers of ours.
  if (exchange.headers_done) return total;
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx answer's headers are forgotten.
    exchange.headers.clear();
    exchange.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      const auto code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), exchange.status);
    }
    return total;
  }
  if (trim(line).empty()) {
    if (exchange.status >= 100 && exchange.status < 200) return total;
    return on_headers_complete(exchange) ? total : 0;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !exchange.headers.empty()) {
    auto& value = exchange.headers.back().value;
    value.push_back(' ');
    value.append(trim(line));
    return total;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  exchange.headers.push_back(HttpHeader{std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1)))});
  return total;
}

std::size_t on_body_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t total = size * count;
  exchange.note_activity();
  if (exchange.cut != Cut::none) return 0;
  if (exchange.sink->on_data && !exchange.sink->on_data(std::string_view(data, total))) {
    exchange.cut = Cut::by_sink;
    return 0;
  }
  return total;
}

HeaderList build_header_list(const Hop& hop) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      std::fputs("corvantis: out of memory building request headers\n", stderr);
      std::abort();
    }
    list = grown;
  };
  for (const auto& header : *hop.headers) {
    // curl reads "Name:" as "remove this header"; "Name;" is how an empty value is sent.
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (find_header(*hop.headers, "Accept") == nullptr) add("Accept: */*");
  // Without these curl would invent a form Content-Type for a body and ask for 100-continue.
  if (hop.body != nullptr && find_header(*hop.headers, "Content-Type") == nullptr)
    add("Content-Type:");
  if (find_header(*hop.headers, "Expect") == nullptr) add("Expect:");
  return HeaderList(list);
}

}  // namespace

namespace https {

HopResult attempt_hop(const Hop& hop, BodySink& sink, const ProxyChoice& way, bool& out_of_reach) {
  ensure_curl_initialised();
  const std::string url = hop.url->href();
  Exchange exchange;
  exchange.sink = &sink;
  EasyHandle handle(curl_easy_init());
  if (!handle) {
    std::fputs("corvantis: curl_easy_init failed\n", stderr);
    std::abort();
  }
  CURL* h = handle.get();
  const HeaderList headers = build_header_list(hop);
  char error_buffer[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (way.direct()) {
    // An empty proxy and "*" for no-proxy: curl's own reading of the environment is left out too.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  } else {
    // The way the system named, and no exception of curl's own: an https URL goes through a
    // CONNECT tunnel, so the TLS session is still the server's and is checked as always.
    curl_easy_setopt(h, CURLOPT_PROXY, way.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // The proxy's answer to CONNECT is not the server's: its status and headers stay out of ours.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_builtin_roots);
  // Unset explicitly so curl's compiled-in bundle path and the OS store are never consulted.
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  if (hop.stall_timeout) {
    exchange.handle = h;
    exchange.stall_timeout = *hop.stall_timeout;
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (hop.method == "GET" && hop.body == nullptr) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD" && hop.body == nullptr) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (hop.body != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body->data());
    }
    if (hop.method != "POST" || hop.body == nullptr) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }
  const CURLcode code = curl_easy_perform(h);
  HopResult result;
  result.cut = exchange.cut;
  result.status = exchange.headers_done ? exchange.status : 0;
  result.headers = std::move(exchange.headers);
  out_of_reach = false;
  if (exchange.stalled) {
    result.error = https::stalled(url, exchange.stall_timeout);
  } else if (code != CURLE_OK) {
    long tunnel_status = 0;  // the proxy's answer to CONNECT; 0: none came
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
    if (!way.direct() && tunnel_status != 0 && (tunnel_status < 200 || tunnel_status >= 300)) {
      result.error = tunnel_refused(url, static_cast<int>(tunnel_status));
    } else {
      const auto [kind, name] = failure_of(code);
      out_of_reach = !way.direct() && (code == CURLE_COULDNT_RESOLVE_PROXY ||
                                       (code == CURLE_COULDNT_CONNECT && tunnel_status == 0));
      result.error = failure(kind, url, name, curl_easy_strerror(code), trim(error_buffer));
    }
  }
  name_the_proxy(result, way);
  return result;
}

}  // namespace https

}  // namespace corvantis
