// A profile's certificate chain: this device's key certified by a per-profile root.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::nexal::detail {

struct IssuedChain {
  std::vector<std::string> pem;  // leaf first, root last
  std::string rootFingerprint;   // hex SHA-256 of the root's public point
};

// Certifies the key of `deviceKey` with the key of `rootKey` (both Enclave handles), and the root
// with itself. `commonName` names the profile in both subjects. Signing goes through the
// Enclave, so neither private key leaves the keychain layer.
std::expected<IssuedChain, std::string> issueChain(std::string_view deviceKey, std::string_view rootKey,
                                                   std::string_view commonName);

// A certificate for the P-256 key `point` (65 bytes, uncompressed), issued by the certificate
// `issuerPem` and signed through the Enclave with that certificate's key `signerHandle`: this
// device endorsing another device's key for the same profile.
std::expected<std::string, std::string> endorseKey(const std::vector<std::uint8_t>& point, std::string_view issuerPem,
                                                   std::string_view signerHandle, std::string_view commonName);

// Checks a chain leaf first: the leaf certifies `leafPoint`, every certificate is signed by the
// key of the next one, the last is self-signed and its key's fingerprint is `rootFingerprint`.
std::expected<void, std::string> verifyChain(const std::vector<std::string>& pem,
                                             const std::vector<std::uint8_t>& leafPoint,
                                             std::string_view rootFingerprint);

// The PEM blocks of a concatenated chain text, in order.
std::vector<std::string> splitPem(std::string_view text);
// How many certificates splitPem finds in the text, without copying them.
std::size_t countPem(std::string_view text);

}  // namespace platform::nexal::detail
