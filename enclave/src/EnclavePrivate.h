// The library's private steps, shared by its sources and its tests.
#pragma once

#include "enclave/Enclave.h"
#include "platform/security/Security.h"

namespace enclave::detail {

namespace sec = platform::security;

// Status adaptors: a keychain status as a result.
std::expected<void, EnclaveError> hardSuccess(sec::OSStatus status);       // 0 only
std::expected<void, EnclaveError> missingSuccess(sec::OSStatus status);    // 0 and item-not-found
std::expected<void, EnclaveError> duplicateSuccess(sec::OSStatus status);  // 0 and duplicate item

// An error object as an EnclaveError carrying its localized description.
EnclaveError from(const sec::Error& error);

sec::Dictionary secKeyQuery(std::string_view handle, std::string_view keyClass);
std::expected<sec::Key, EnclaveError> keySecFromHandle(std::string_view handle, std::string_view keyClass);
std::expected<sec::Key, EnclaveError> privateKeySec(std::string_view handle);
std::expected<sec::Key, EnclaveError> publicKeySec(std::string_view handle);
std::expected<void, EnclaveError> generateKeyPair(const Attributes& attributes);
std::expected<Bytes, EnclaveError> getExternalRepresentation(const sec::Key& key);
std::expected<Bytes, EnclaveError> handleKeyAction(const sec::Key& key, ByteView data, KeyAction action);

// Conversions between the library's attribute dictionaries and the keychain's.
sec::Dictionary toKeychain(const Attributes& attributes);
Attributes fromKeychain(const sec::Dictionary& dictionary);

}  // namespace enclave::detail
