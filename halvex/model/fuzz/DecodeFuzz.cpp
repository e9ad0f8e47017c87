// Reads a posture document from arbitrary JSON text. Any document that decodes must encode again,
// and its encoding must decode to a document that encodes to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvex/model/Halvex_v2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = halvex::Halvex_v2::fromJSONString(text);
  (void)halvex::toJSONDictionary(text);
  if (!document) {
    (void)document.error().description();
    return 0;
  }
  const auto encoded = document->toJSONString();
  if (!encoded) std::abort();
  const auto again = halvex::Halvex_v2::fromJSONString(*encoded);
  if (!again) std::abort();
  const auto reencoded = again->toJSONString(true);
  if (!reencoded || again->toJSONString().value() != *encoded) std::abort();
  return 0;
}
