#pragma once
// The key storage calls the installation key is built on. Shaped like Windows CNG (ncrypt): every
// call returns a 32-bit status, 0 on success, with the Windows value for each condition, and
// reports through out-parameters. Names and algorithm identifiers are UTF-8 here; a backend that
// needs UTF-16 converts them for the call.
#include <cstdint>
#include <span>
#include <string_view>

namespace corvantis {

using KeyStatus = std::uint32_t;
using ProviderHandle = std::uintptr_t;  // 0 = none
using KeyHandle = std::uintptr_t;       // 0 = none

// Windows status values used by every backend for the same conditions.
namespace key_status {
inline constexpr KeyStatus SUCCESS = 0;
inline constexpr KeyStatus NTE_BAD_DATA = 0x80090005;
inline constexpr KeyStatus NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr KeyStatus NTE_NO_MEMORY = 0x8009000E;
inline constexpr KeyStatus NTE_EXISTS = 0x8009000F;
inline constexpr KeyStatus NTE_BAD_KEYSET = 0x80090016;  // the named key does not exist
inline constexpr KeyStatus NTE_FAIL = 0x80090020;
inline constexpr KeyStatus NTE_INVALID_HANDLE = 0x80090026;
inline constexpr KeyStatus NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr KeyStatus NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr KeyStatus NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr KeyStatus NTE_DEVICE_NOT_FOUND = 0x80090035;  // provider's device is absent
}  // namespace key_status

class KeyStorage {
 public:
  virtual ~KeyStorage() = default;

  virtual KeyStatus open_storage_provider(ProviderHandle* provider, std::string_view name) = 0;
  virtual KeyStatus open_key(ProviderHandle provider, KeyHandle* key,
                             std::string_view key_name) = 0;
  // A new key of `algorithm` ("ECDSA_P256") under `key_name`, not usable before finalize_key.
  virtual KeyStatus create_persisted_key(ProviderHandle provider, KeyHandle* key,
                                         std::string_view algorithm, std::string_view key_name) = 0;
  virtual KeyStatus finalize_key(KeyHandle key) = 0;
  // With an empty `output`, only reports the size needed in `*written`.
  virtual KeyStatus export_key(KeyHandle key, std::string_view blob_type,
                               std::span<unsigned char> output, std::uint32_t* written) = 0;
  // Signs a digest; with an empty `output`, only reports the size needed in `*written`.
  virtual KeyStatus sign_hash(KeyHandle key, std::span<const unsigned char> digest,
                              std::span<unsigned char> output, std::uint32_t* written) = 0;
  // Releases a provider or key handle; its status is of no interest to callers.
  virtual KeyStatus free_object(std::uintptr_t handle) = 0;
};

// The user's key storage of this platform (safe to use from several threads at once).
KeyStorage& platform_key_storage();

}  // namespace corvantis
