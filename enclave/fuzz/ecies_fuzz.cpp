// Opens arbitrary bytes as an ECIES message with a fixed in-memory key, then checks that what
// the key seals always opens again.
#include <cstdint>
#include <cstdlib>

#include "platform/security/Crypto.h"

namespace crypto = platform::security::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::security::Key key = *crypto::generateKey();
  const std::span<const std::uint8_t> input(data, size);
  if (auto opened = crypto::eciesOpen(key, input)) std::abort();  // no forged message may open
  auto sealed = crypto::eciesSeal(crypto::publicHalf(key), input);
  if (!sealed) std::abort();
  auto opened = crypto::eciesOpen(key, *sealed);
  if (!opened || !std::equal(opened->begin(), opened->end(), input.begin(), input.end())) std::abort();
  return 0;
}
