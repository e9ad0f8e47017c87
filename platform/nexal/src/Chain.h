// A profile's certificate chain: this device's key certified by a per-profile root.
#pragma once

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

// The PEM blocks of a concatenated chain text, in order.
std::vector<std::string> splitPem(std::string_view text);

}  // namespace platform::nexal::detail
