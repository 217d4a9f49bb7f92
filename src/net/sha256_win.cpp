#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "net/sha256.h"

namespace corvantis {
namespace {

// These calls only fail on allocation failure or a broken system; neither leaves anything
// sensible to report to a caller.
[[noreturn]] void fail(const char* what, NTSTATUS status) {
  std::fprintf(stderr, "corvantis: SHA-256: %s failed (0x%08lX)\n", what,
               static_cast<unsigned long>(status));
  std::abort();
}

// Opened once: opening the provider costs far more than hashing a short text.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status =
        BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) fail("BCryptOpenAlgorithmProvider", status);
    return handle;
  }();
  return provider;
}

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256Digest sha256(std::span<const unsigned char> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

Sha256Digest sha256(std::string_view text) { return sha256(bytes_of(text)); }

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const NTSTATUS status =
      BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) fail("BCryptCreateHash", status);
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const unsigned char> bytes) {
  // A finished or moved-from digest has no state; stopping beats hashing into garbage.
  if (!state_) fail("update after finish or move", 0);
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), 0x40000000);
    const NTSTATUS status = BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes.data()),
                                           static_cast<ULONG>(chunk), 0);
    if (!BCRYPT_SUCCESS(status)) fail("BCryptHashData", status);
    bytes = bytes.subspan(chunk);
  }
}

void Sha256::update(std::string_view text) { update(bytes_of(text)); }

Sha256Digest Sha256::finish() {
  if (!state_) fail("finish after finish or move", 0);
  Sha256Digest digest{};
  const NTSTATUS status =
      BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) fail("BCryptFinishHash", status);
  state_.reset();
  return digest;
}

}  // namespace corvantis
