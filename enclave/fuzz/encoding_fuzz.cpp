// The hex and Base64 decoders on arbitrary text: no crash, and what decodes encodes back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enclave/Enclave.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto bytes = enclave::fromHex(text)) {
    if (bytes->empty() || bytes->size() > size) std::abort();
    if (enclave::fromHex(enclave::toHex(*bytes)) != bytes) std::abort();
  }
  if (auto bytes = enclave::fromBase64(text)) {
    if (enclave::fromBase64(enclave::toBase64(*bytes)) != bytes) std::abort();
  }
  (void)enclave::Enclave::massageSerialNumber(text);
  (void)enclave::Inv::from(text);
  return 0;
}
