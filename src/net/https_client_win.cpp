// The HTTPS client on WinHTTP, with the same settings and error texts as the libcurl one. WinHTTP
// is told to accept any server certificate; the chain is checked against the built-in roots only
// (server_certificate_win.cpp) when WinHTTP reports the TLS handshake done and before it sends a
// byte of the request.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "net/https_client.h"
#include "net/https_transport.h"
#include "net/server_certificate_win.h"
#include "net/url.h"
#include "net/wide_text_win.h"

namespace corvantis {
namespace {

using https::Cut;
using https::declared_length;
using https::equals_ignoring_case;
using https::failure;
using https::find_header;
using https::Hop;
using https::HopResult;
using https::is_followed_redirect;
using https::trim;

constexpr int CONNECT_TIMEOUT_MS = 30'000;
constexpr DWORD READ_BLOCK = 64 * 1024;
// WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3, which older headers lack.
constexpr DWORD SECURE_PROTOCOL_TLS1_3 = 0x00002000;

struct WinFailure {
  HttpErrorKind kind;
  std::string_view name;
};

WinFailure failure_of(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_INVALID_URL: return {HttpErrorKind::request, "Bad URL"};
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return {HttpErrorKind::request, "Unknown Scheme"};
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return {HttpErrorKind::name_not_resolved, "Dns Failed"};
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_TIMEOUT:  // only the connect phase has a time limit
      return {HttpErrorKind::no_connection, "Connection Failed"};
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return {HttpErrorKind::untrusted_certificate, "Connection Failed"};
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return {HttpErrorKind::no_answer, "Connection Failed"};
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return {HttpErrorKind::request, "Bad Status"};
    default:
      // Send/receive errors, a connection that ended early, undecodable content.
      return {HttpErrorKind::no_answer, "Network Error"};
  }
}

// The wording of WinHTTP's errors, as curl_easy_strerror is curl's: the common ones are spelt out
// (Wine's winhttp.dll carries no message texts), the rest come from the system.
std::string error_text(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    default: break;
  }
  wchar_t* message = nullptr;
  const HMODULE winhttp = GetModuleHandleW(L"winhttp.dll");
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                winhttp, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring_view text(message != nullptr ? message : L"", length);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  std::string out = win::narrow(text);
  if (message != nullptr) LocalFree(message);
  if (out.empty()) out = "WinHTTP error " + std::to_string(code);
  return out;
}

// ---- one request ----

struct InternetCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetCloser>;

// What the status callback found; it runs on the requesting thread (synchronous WinHTTP).
struct Verification {
  ServerName name;
  bool checked = false;
  std::string refused;
};

void CALLBACK on_status(HINTERNET request, DWORD_PTR context, DWORD status, void*, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || context == 0) return;
  auto& verification = *reinterpret_cast<Verification*>(context);
  verification.checked = true;
  verification.refused = check_server_certificate(request, verification.name);
  // Closing the request here cancels it before the request itself is sent.
  if (!verification.refused.empty()) WinHttpCloseHandle(request);
}

std::wstring header_block(const Hop& hop) {
  std::wstring block;
  auto add = [&block](std::string_view name, std::string_view value) {
    block += win::widen_lossy(name);
    block += L": ";
    block += win::widen_lossy(value);
    block += L"\r\n";
  };
  for (const auto& header : *hop.headers) add(header.name, header.value);
  if (find_header(*hop.headers, "Accept") == nullptr) add("Accept", "*/*");
  return block;
}

std::vector<HttpHeader> response_headers(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = win::narrow(raw);
  std::vector<HttpHeader> headers;
  std::string_view rest = text;
  bool status_line = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (status_line) {
      status_line = false;
      continue;
    }
    if (trim(line).empty()) continue;
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().value.push_back(' ');
      headers.back().value.append(trim(line));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back(HttpHeader{std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1)))});
  }
  return headers;
}

}  // namespace

namespace https {

HopResult attempt_hop(const Hop& hop, BodySink& sink, const ProxyChoice& way, bool& out_of_reach) {
  HopResult result;
  out_of_reach = false;
  auto fail = [&result, &hop, &way](DWORD code, std::string cause = {},
                                    std::optional<HttpErrorKind> kind = std::nullopt) {
    const auto [known, name] = failure_of(code);
    result.error = failure(kind.value_or(known), hop.url->href(), name, error_text(code), cause);
    name_the_proxy(result, way);
    return std::move(result);
  };

  // A session of its own: no connection, cookie or credential outlives the request. No agent
  // name: every caller sends its own User-Agent.
  const std::wstring proxy = win::widen_lossy(way.proxy);
  const Internet session(way.direct()
                             ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                             : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                           WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return fail(GetLastError());
  WinHttpSetTimeouts(session.get(), 0, CONNECT_TIMEOUT_MS, 0, 0);
  // TLS 1.2 at least, 1.3 where the system has it.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                        sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
      return fail(GetLastError());
    }
  }
  DWORD decompression = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  const bool decodes_gzip = WinHttpSetOption(session.get(), WINHTTP_OPTION_DECOMPRESSION,
                                             &decompression, sizeof decompression) != FALSE;

  const Url& url = *hop.url;
  auto name = server_name(url);
  if (!name) return fail(ERROR_WINHTTP_INVALID_URL);
  const Internet connection(WinHttpConnect(session.get(), name->host.c_str(),
                                           url.port().value_or(INTERNET_DEFAULT_HTTPS_PORT), 0));
  if (!connection) return fail(GetLastError());

  const std::wstring method = win::widen_lossy(hop.method);
  const std::wstring target = win::widen_lossy(url.pathname() + url.search());
  Internet request(WinHttpOpenRequest(connection.get(), method.c_str(), target.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      WINHTTP_FLAG_SECURE));
  if (!request) return fail(GetLastError());
  HINTERNET h = request.get();

  // Connecting has its time limit; waiting for the answer's headers and for each read has the
  // request's stall limit, or none: WinHTTP's own limits are lifted.
  DWORD receive_limit = INFINITE;
  if (hop.stall_timeout) {
    receive_limit = static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*hop.stall_timeout).count());
  }
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &receive_limit, sizeof receive_limit);
  WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive_limit,
                   sizeof receive_limit);
  DWORD disabled = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS |
                   WINHTTP_DISABLE_AUTHENTICATION | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof disabled);
  // WinHTTP would check the chain against the Windows store; the built-in roots decide instead.
  DWORD security = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                   SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  if (!WinHttpSetOption(h, WINHTTP_OPTION_SECURITY_FLAGS, &security, sizeof security)) {
    return fail(GetLastError());
  }
  Verification verification{std::move(*name), false, {}};
  if (WinHttpSetStatusCallback(h, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    return fail(GetLastError());
  }

  std::wstring headers = header_block(hop);
  if (!decodes_gzip) {
    // Without WinHTTP's decoder nothing is offered that could not be read.
    headers += L"Accept-Encoding: identity\r\n";
  }
  // Added, not handed to WinHttpSendRequest, which replaces an earlier header of the same name:
  // a header the caller repeats goes out as often as it was given, in its order.
  if (!WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD)) {
    return fail(GetLastError());
  }
  const DWORD body_size = hop.body != nullptr ? static_cast<DWORD>(hop.body->size()) : 0;
  void* body = hop.body != nullptr && !hop.body->empty() ? const_cast<char*>(hop.body->data())
                                                         : WINHTTP_NO_REQUEST_DATA;
  // A read that timed out once connected is the request's stall limit at work. Wine's WinHTTP
  // reports the socket's own time-out (WSAETIMEDOUT) where Windows reports its own.
  constexpr DWORD SOCKET_TIMED_OUT = 10060;
  auto read_failure = [&](DWORD code) {
    if ((code == ERROR_WINHTTP_TIMEOUT || code == SOCKET_TIMED_OUT) && hop.stall_timeout) {
      result.error = https::stalled(hop.url->href(), *hop.stall_timeout);
      return std::move(result);
    }
    return fail(code);
  };
  DWORD status = 0;
  // A proxy that asks who the user is gets their own logon (Negotiate or NTLM), once, and only
  // the proxy does: the server's own challenges stay unanswered.
  for (bool identified = false;; identified = true) {
    const BOOL sent = WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, body_size,
                                         body_size, reinterpret_cast<DWORD_PTR>(&verification));
    if (!verification.refused.empty()) {
      (void)request.release();  // the callback closed it
      return fail(ERROR_WINHTTP_SECURE_FAILURE, verification.refused,
                  HttpErrorKind::untrusted_certificate);
    }
    if (!sent) {
      const DWORD code = GetLastError();
      out_of_reach = !way.direct() && (code == ERROR_WINHTTP_NAME_NOT_RESOLVED ||
                                       code == ERROR_WINHTTP_CANNOT_CONNECT);
      return fail(code);
    }
    if (!WinHttpReceiveResponse(h, nullptr)) {
      const DWORD code = GetLastError();
      // WinHTTP has one code for a server that closed the connection without a word and for a
      // garbled status line. The first is what a server that gives up does: a connection that
      // ended, as libcurl reports it too.
      if (code == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) {
        return fail(ERROR_WINHTTP_CONNECTION_ERROR, "no answer before the connection ended");
      }
      return read_failure(code);
    }
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return fail(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    }
    if (status != HTTP_STATUS_PROXY_AUTH_REQ || way.direct()) break;
    DWORD schemes = 0;
    DWORD first = 0;
    DWORD target = 0;
    const bool integrated = WinHttpQueryAuthSchemes(h, &schemes, &first, &target) &&
                            target == WINHTTP_AUTH_TARGET_PROXY &&
                            (schemes & (WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM));
    const DWORD scheme = (schemes & WINHTTP_AUTH_SCHEME_NEGOTIATE) ? WINHTTP_AUTH_SCHEME_NEGOTIATE
                                                                   : WINHTTP_AUTH_SCHEME_NTLM;
    DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
    if (identified || !integrated ||
        !WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy) ||
        !WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr, nullptr)) {
      result.error = tunnel_refused(hop.url->href(), static_cast<int>(status));
      name_the_proxy(result, way);
      return result;
    }
  }
  if (!verification.checked) {
    // Never read an answer from a server whose certificate nobody looked at.
    return fail(ERROR_WINHTTP_SECURE_FAILURE, "the server's certificate was not checked");
  }
  result.status = static_cast<int>(status);
  result.headers = response_headers(h);
  if (result.status >= 400) {
    result.cut = Cut::failure_status;
    return result;
  }
  if (is_followed_redirect(result.status)) {
    result.cut = Cut::redirect;
    return result;
  }
  if (!decodes_gzip) {
    // A server that encodes what was not asked for: its body cannot be read here.
    if (const auto* encoding = find_header(result.headers, "Content-Encoding");
        encoding != nullptr && !trim(*encoding).empty() &&
        !equals_ignoring_case(trim(*encoding), "identity")) {
      return fail(ERROR_INVALID_DATA,
                  "unsupported content encoding \"" + std::string(trim(*encoding)) + "\"");
    }
  }
  const auto length = declared_length(result.headers);
  if (sink.on_start && !sink.on_start(result.status, length)) {
    result.cut = Cut::by_sink;
    return result;
  }
  if (hop.method == "HEAD") return result;

  std::string buffer(READ_BLOCK, '\0');
  std::uint64_t received = 0;
  for (;;) {
    // What has arrived, up to a block: a synchronous read would wait to fill the whole block,
    // holding back a body that trickles in.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(h, &available)) return read_failure(GetLastError());
    if (available == 0) break;
    DWORD read = 0;
    if (!WinHttpReadData(h, buffer.data(), std::min(available, READ_BLOCK), &read)) {
      return read_failure(GetLastError());
    }
    if (read == 0) break;
    received += read;
    if (sink.on_data && !sink.on_data(std::string_view(buffer.data(), read))) {
      result.cut = Cut::by_sink;
      return result;
    }
  }
  // A chunked body ends with its last chunk, whatever Content-Length said; whether that was all
  // is the caller's to judge. A body framed by its length must have come whole.
  if (length && received != *length &&
      find_header(result.headers, "Transfer-Encoding") == nullptr) {
    return fail(ERROR_WINHTTP_CONNECTION_ERROR, "response body closed before all bytes were read");
  }
  return result;
}

}  // namespace https
}  // namespace corvantis
