/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call over a complete buffer or
 * incrementally through a context held by the object. The incremental path is construct, any
 * number of updates, then one finish, which destroys the state. The null state pointer left by
 * finishing or moving is what later calls test. Failures print a message and abort, so callers get
 * a full digest or no return at all.
 */
#include "net/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace corvantis {
namespace {

// These calls only fail on allocation failure or a broken OpenSSL install; neither leaves
// anything sensible to report to a caller.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "corvantis: SHA-256: %s failed\n", what);
  std::abort();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// The span borrows the text's memory, so it must be used while that memory is alive.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

struct Sha256::State {
  MdCtx ctx;
};

Sha256Digest sha256(std::span<const unsigned char> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // OpenSSL reports how many bytes it wrote; anything but 32 would leave part of the zeroed digest
  // unfilled.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    fail("EVP_Digest");
  }
  return digest;
}

Sha256Digest sha256(std::string_view text) { return sha256(bytes_of(text)); }

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx.reset(EVP_MD_CTX_new());
  if (!state_->ctx) fail("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) fail("EVP_DigestInit_ex");
}

// Defaulted here rather than in the header because destroying or replacing `state_` needs the
// complete `State` type.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> bytes) {
  // A finished or moved-from digest has no state; stopping beats hashing into garbage.
  if (!state_) fail("update after finish or move");
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) {
    fail("EVP_DigestUpdate");
  }
}

void Sha256::update(std::string_view text) { update(bytes_of(text)); }

Sha256Digest Sha256::finish() {
  if (!state_) fail("finish after finish or move");
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    fail("EVP_DigestFinal_ex");
  }
  // Dropping the state makes a second finish, or a later update, abort on its null check.
  state_.reset();
  return digest;
}

}  // namespace corvantis
