#include "app_identity/access.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>
#include <thread>

#include "app_identity/installation_key.h"
#include "build_config.h"
#include "net/base64url.h"
#include "net/https_client.h"
#include "net/json.h"
#include "net/sha256.h"

namespace corvantis {
namespace {

constexpr std::string_view REFUSED = "accès Corvantis refusé : ";
constexpr std::string_view INVALID_ANSWER = "réponse Corvantis invalide : Failed to read JSON: ";

constexpr std::string_view CHALLENGE_FIELDS[] = {"challengeId", "payload"};
constexpr std::string_view PROOF_FIELDS[] = {"exchangeUrl"};

struct Failure {
  std::string message;
  AccessTrouble trouble = AccessTrouble::none;
};

Failure failure(std::string message) { return {std::move(message), AccessTrouble::none}; }

AccessTrouble trouble_of(const HttpError& error) {
  return access_trouble(error.kind, error.status);
}

// POSTs `body` to `url` and reads the answer as a record of `fields`.
std::expected<std::vector<std::string>, Failure> post_json(const Url& url, std::string body,
                                                           std::span<const std::string_view> fields,
                                                           std::string_view record_name,
                                                           const AccessLimits& limits) {
  HttpRequest request;
  request.method = "POST";
  request.url = url.href();
  request.headers = {{"User-Agent", std::string(USER_AGENT)},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.body_limit = limits.body_limit;
  request.stall_timeout = limits.stall_timeout;
  auto response = https_fetch(request);
  if (!response) {
    const auto& error = response.error();
    return std::unexpected(Failure{std::string(REFUSED) + error.description, trouble_of(error)});
  }
  auto record = read_string_record(response->body, fields, record_name);
  if (!record) {
    return std::unexpected(failure(std::string(INVALID_ANSWER) + record.error().description));
  }
  return std::move(*record);
}

std::expected<std::string, Failure> perform(const Url& base_url, KeyStorage& storage,
                                            const AccessLimits& limits) {
  auto key = acquire(storage);
  if (!key) return std::unexpected(failure(std::move(key.error())));
  auto point = export_public_key(*key);
  if (!point) return std::unexpected(failure(std::move(point.error())));

  auto challenge_url = resolve_url(base_url, CHALLENGE_PATH);
  if (!challenge_url) return std::unexpected(failure(std::string(describe(challenge_url.error()))));
  auto challenge = post_json(*challenge_url,
                             JsonObjectWriter()
                                 .string("appVersion", APP_VERSION)
                                 .string("provider", key->label())
                                 .string("publicKeyX", base64url_encode(point->x))
                                 .string("publicKeyY", base64url_encode(point->y))
                                 .finish(),
                             CHALLENGE_FIELDS, "ChallengeResponse", limits);
  if (!challenge) return std::unexpected(std::move(challenge.error()));
  const std::string& challenge_id = (*challenge)[0];
  const std::string& payload = (*challenge)[1];

  // The service checks the signature over the payload's decoded UTF-8 bytes.
  auto signature = sign_digest(*key, sha256(payload));
  if (!signature) return std::unexpected(failure(std::move(signature.error())));

  auto prove_url = resolve_url(base_url, PROVE_PATH);
  if (!prove_url) return std::unexpected(failure(std::string(describe(prove_url.error()))));
  auto proof = post_json(*prove_url,
                         JsonObjectWriter()
                             .string("challengeId", challenge_id)
                             .string("signature", base64url_encode(*signature))
                             .finish(),
                         PROOF_FIELDS, "ProofResponse", limits);
  if (!proof) return std::unexpected(std::move(proof.error()));

  // A relative exchange URL resolves against the whole base URL, path included.
  auto exchange = resolve_url(base_url, (*proof)[0]);
  if (!exchange) return std::unexpected(failure(std::string(describe(exchange.error()))));
  return exchange->href();
}

}  // namespace

AccessTrouble access_trouble(HttpErrorKind kind, std::optional<int> status) {
  switch (kind) {
    case HttpErrorKind::name_not_resolved: return AccessTrouble::offline;
    case HttpErrorKind::no_connection: return AccessTrouble::unreachable;
    case HttpErrorKind::proxy_refused: return AccessTrouble::proxy_refused;
    case HttpErrorKind::proxy_authentication: return AccessTrouble::proxy_identification;
    case HttpErrorKind::untrusted_certificate: return AccessTrouble::certificate;
    case HttpErrorKind::status:
      return status.value_or(0) >= 500 ? AccessTrouble::unanswered : AccessTrouble::refused;
    case HttpErrorKind::request:
    case HttpErrorKind::no_answer:
    case HttpErrorKind::stopped: break;
  }
  return AccessTrouble::unanswered;
}

std::expected<std::string, std::string> perform_app_access(const Url& base_url, KeyStorage& storage,
                                                           const AccessLimits& limits) {
  auto outcome = perform(base_url, storage, limits);
  if (!outcome) return std::unexpected(std::move(outcome.error().message));
  return std::move(*outcome);
}

void run_app_access(const EventLoopProxy& proxy, const Url& base_url, KeyStorage& storage) {
  auto outcome = perform(base_url, storage, {});
  // A closed loop means the program is ending; the outcome has nobody to go to.
  if (!outcome) {
    (void)proxy.post(
        AccessResult{std::unexpected(std::move(outcome.error().message)), outcome.error().trouble});
    return;
  }
  (void)proxy.post(AccessResult{std::move(*outcome), AccessTrouble::none});
}

void run_app_access(const EventLoopProxy& proxy, const Url& base_url) {
  run_app_access(proxy, base_url, platform_key_storage());
}

void start_app_access(EventLoopProxy proxy, Url base_url) {
  try {
    std::thread([proxy = std::move(proxy), base_url = std::move(base_url)] {
      run_app_access(proxy, base_url);
    }).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "fatal: cannot start the access worker: %s\n", error.what());
    std::abort();
  }
}

}  // namespace corvantis
