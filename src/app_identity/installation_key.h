#pragma once
// The installation's ECDSA P-256 identity key, opened or created in the user's key storage.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "app_identity/key_storage.h"
#include "net/sha256.h"

namespace corvantis {

struct KeyProvider {
  std::string_view name;   // provider name handed to the key storage
  std::string_view label;  // what the service is told
};

inline constexpr std::array<KeyProvider, 2> KEY_PROVIDERS = {{
    {"Microsoft Platform Crypto Provider", "platform"},
    {"Microsoft Software Key Storage Provider", "software"},
}};

inline constexpr std::string_view INSTALLATION_KEY_NAME = "Corvantis.Client.Installation.v1";
inline constexpr std::string_view KEY_ALGORITHM = "ECDSA_P256";
inline constexpr std::string_view PUBLIC_BLOB_TYPE = "ECCPUBLICBLOB";

// Owns an opened key: releases the provider handle, then the key handle.
class InstallationKey {
 public:
  InstallationKey(KeyStorage& storage, std::string_view label, ProviderHandle provider,
                  KeyHandle key);
  ~InstallationKey();
  InstallationKey(InstallationKey&& other) noexcept;
  InstallationKey& operator=(InstallationKey&& other) noexcept;
  InstallationKey(const InstallationKey&) = delete;
  InstallationKey& operator=(const InstallationKey&) = delete;

  std::string_view label() const { return label_; }
  KeyStorage& storage() const { return *storage_; }
  ProviderHandle provider_handle() const { return provider_; }
  KeyHandle key_handle() const { return key_; }

 private:
  void release();

  std::string_view label_;
  ProviderHandle provider_ = 0;
  KeyHandle key_ = 0;
  KeyStorage* storage_;
};

struct PublicPoint {
  std::array<unsigned char, 32> x{};  // big-endian
  std::array<unsigned char, 32> y{};
};

using Signature = std::array<unsigned char, 64>;  // r then s, big-endian

// Every failure is a French message, passed on unchanged by callers.
std::expected<InstallationKey, std::string> acquire(KeyStorage& storage);
std::expected<InstallationKey, std::string> open_in_provider(KeyStorage& storage,
                                                             const KeyProvider& provider,
                                                             bool create);
std::expected<PublicPoint, std::string> export_public_key(const InstallationKey& key);
std::expected<Signature, std::string> sign_digest(const InstallationKey& key,
                                                  const Sha256Digest& digest);

}  // namespace corvantis
