// The server certificate check of the WinHTTP client: WinHTTP is told to accept any certificate,
// and the chain is judged here by an engine that trusts the built-in roots alone, then by the
// system's SSL policy for the host name.
#include "net/server_certificate_win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "net/https_client.h"
#include "net/network_policy.h"
#include "net/wide_text_win.h"

namespace corvantis {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "corvantis: %s failed (%lu)\n", what, GetLastError());
  std::abort();
}

struct Roots {
  HCERTSTORE store = nullptr;
  HCERTCHAINENGINE engine = nullptr;
};

// The embedded roots in a memory store and a chain engine that trusts that store alone, made
// once: parsing the bundle for each request would cost more than the handshake. Both are only
// read afterwards, which CryptoAPI allows from any thread.
const Roots& builtin_roots() {
  static const Roots roots = [] {
    Roots made;
    made.store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    if (made.store == nullptr) fatal("CertOpenStore");
    constexpr std::string_view BEGIN = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view END = "-----END CERTIFICATE-----";
    const std::string_view pem = builtin_root_certificates();
    int added = 0;
    for (std::size_t at = pem.find(BEGIN); at != std::string_view::npos; at = pem.find(BEGIN, at)) {
      const std::size_t end = pem.find(END, at);
      if (end == std::string_view::npos) break;
      const std::string_view block = pem.substr(at, end + END.size() - at);
      at = end + END.size();
      DWORD size = 0;
      if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                                CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        continue;
      }
      std::string der(size, '\0');
      if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                               &size, nullptr, nullptr) &&
          CertAddEncodedCertificateToStore(made.store, X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_USE_EXISTING, nullptr)) {
        ++added;
      }
    }
    if (added == 0) {
      std::fputs("corvantis: the built-in root certificates cannot be loaded\n", stderr);
      std::abort();
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = made.store;
    // No fetching of missing intermediates or revocation lists: the server sends its chain.
    config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    // Windows 7 (and Wine) know the structure without its last member.
    if (!CertCreateCertificateChainEngine(&config, &made.engine)) {
      config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, dwExclusiveFlags);
      if (!CertCreateCertificateChainEngine(&config, &made.engine)) {
        fatal("CertCreateCertificateChainEngine");
      }
    }
    return made;
  }();
  return roots;
}

// Whether the certificate names the IP address `address` (4 or 16 bytes) among its alternative
// names. The system's SSL policy matches DNS names only (Wine's at least), so addresses are
// matched here, as curl does.
bool names_address(PCCERT_CONTEXT certificate, const std::string& address) {
  const CERT_EXTENSION* extension =
      CertFindExtension(szOID_SUBJECT_ALT_NAME2, certificate->pCertInfo->cExtension,
                        certificate->pCertInfo->rgExtension);
  if (extension == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                           extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names,
                           &size)) {
    return false;
  }
  bool found = false;
  for (DWORD i = 0; i < names->cAltEntry && !found; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    found = entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS &&
            std::string_view(reinterpret_cast<const char*>(entry.IPAddress.pbData),
                             entry.IPAddress.cbData) == address;
  }
  LocalFree(names);
  return found;
}

}  // namespace

std::optional<ServerName> server_name(const Url& url) {
  const bool ipv6 = url.host_kind() == HostKind::ipv6;
  ServerName name{
      win::widen_lossy(ipv6 ? url.hostname().substr(1, url.hostname().size() - 2) : url.hostname()),
      {}};
  if (url.host_kind() == HostKind::ipv4) {
    IN_ADDR address{};
    if (InetPtonW(AF_INET, name.host.c_str(), &address) != 1) return std::nullopt;
    name.address.assign(reinterpret_cast<const char*>(&address), sizeof address);
  } else if (ipv6) {
    IN6_ADDR address{};
    if (InetPtonW(AF_INET6, name.host.c_str(), &address) != 1) return std::nullopt;
    name.address.assign(reinterpret_cast<const char*>(&address), sizeof address);
  }
  return name;
}

namespace {

// Why the chain `engine` builds for `certificate` is refused for `name`; empty when accepted.
// `exclusive`: the chain must end in one of these roots, whatever the engine took for trusted.
std::string judge_chain(HCERTCHAINENGINE engine, HCERTSTORE exclusive, PCCERT_CONTEXT certificate,
                        const ServerName& name) {
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  // A certificate whose key usages leave out server authentication does not make a server of
  // its holder, whoever issued it (OpenSSL asks the same on Linux).
  static char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  static LPSTR usages[] = {server_auth};
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore, &chain_para,
                               0, nullptr, &chain)) {
    return "the certificate chain cannot be built";
  }
  std::string refused;
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(name.host.c_str());
  if (!name.address.empty()) ssl.fdwChecks = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  CERT_CHAIN_POLICY_PARA policy_para{};
  policy_para.cbSize = sizeof policy_para;
  policy_para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy_para, &status)) {
    refused = "the certificate chain cannot be checked";
  } else if (status.dwError != 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status.dwError));
    refused = "server certificate refused (" + std::string(code) + ")";
  } else if (exclusive != nullptr) {
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    const CERT_CHAIN_ELEMENT* top = simple != nullptr && simple->cElement > 0
                                        ? simple->rgpElement[simple->cElement - 1]
                                        : nullptr;
    PCCERT_CONTEXT found =
        top == nullptr ? nullptr
                       : CertFindCertificateInStore(exclusive, X509_ASN_ENCODING, 0,
                                                    CERT_FIND_EXISTING, top->pCertContext, nullptr);
    if (found == nullptr) {
      refused = "server certificate refused: not issued under a built-in root";
    } else {
      CertFreeCertificateContext(found);
    }
  }
  if (refused.empty() && !name.address.empty() && !names_address(certificate, name.address)) {
    refused = "server certificate refused: it does not name this address";
  }
  CertFreeCertificateChain(chain);
  return refused;
}

}  // namespace

std::string check_server_certificate(void* request, const ServerName& name) {
  PCCERT_CONTEXT certificate = nullptr;
  DWORD size = sizeof certificate;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) ||
      certificate == nullptr) {
    return "the server's certificate is not available";
  }
  const Roots& roots = builtin_roots();
  std::string refused = judge_chain(roots.engine, roots.store, certificate, name);
  // Where the administrator says so, a root the machine trusts will do too (the user's engine:
  // the machine's roots and the user's own).
  if (!refused.empty() && network_policy().trust_system_roots &&
      judge_chain(HCCE_CURRENT_USER, nullptr, certificate, name).empty()) {
    refused.clear();
  }
  CertFreeCertificateContext(certificate);
  return refused;
}

}  // namespace corvantis
